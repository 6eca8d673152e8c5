#!/bin/sh
# Sample cluster event script: one message per call, given as its text or as "-fIlE-:PATH" (the
# message is the content of PATH), dispatched on the message type in positions 1-8.
HA_PREFIX=${HA_PREFIX:-/var/packages/Twinora/target}
HA_BIN=${HA_BIN:-$HA_PREFIX/sbin/vexoha}
HA_LOG=${HA_LOG:-/var/log/ha.log}
[ -n "$REMOTE_HOST" ] || REMOTE_HOST=$("$HA_BIN" --remote-name)

log() {
    echo "handle_ais: $*" >>"$HA_LOG"
}

vexoha_log() {
    echo "vexoha: $*" >>"$HA_LOG"
}

MSG=$1
case "$MSG" in
-fIlE-:*)
    MSG_FILE=${MSG#-fIlE-:}
    ;;
*)
    mkdir -p /tmp/ha
    MSG_FILE=/tmp/ha/.ha.msg.$$
    printf '%s\n' "$MSG" >"$MSG_FILE"
    ;;
esac
MSG_TYPE=$(head -c 8 "$MSG_FILE")

case "$MSG_TYPE" in
    "API_REQ ")
        log "[api request]"
        ;;
    "P_CHKREQ")
        log "[check patch]"
        ;;
    "P_CHKRES")
        log "[check patch result]"
        ;;
    "START   ")
        log "[upg start]"
        ;;
    "STRUCT  ")
        log "[struct]"
        ;;
    *)
        log "unknown message: $MSG_TYPE"
        ;;
esac
exit 0
