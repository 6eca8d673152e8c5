# Sourced by every stand-in of the testbed with TB_NAME set: records the call, then obeys the
# test's instructions. Files under /var/testbed (inside the appliance root):
#   calls/NAME   one line per call, the arguments each followed by \037
#   stdout/NAME  text printed before the stand-in's own behaviour
#   exit/NAME    exit status to end with at once (the stand-in's behaviour is skipped)
tb_name=${TB_NAME:?}
[ -d /var/testbed/calls ] || mkdir -p /var/testbed/calls
{ for tb_arg in "$@"; do printf '%s\037' "$tb_arg"; done; printf '\n'; } >>"/var/testbed/calls/$tb_name"
if [ -f "/var/testbed/stdout/$tb_name" ]; then cat "/var/testbed/stdout/$tb_name"; fi
if [ -f "/var/testbed/exit/$tb_name" ]; then exit "$(cat "/var/testbed/exit/$tb_name")"; fi
