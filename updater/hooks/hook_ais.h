// The cluster event script actions: the peer's event script "handle_ais.sh" gets new branches of
// its message dispatch (sed insert commands before existing case labels) and is pushed to the peer
// with rsync. The paths, options and insert texts are fixed; the tests use them as they stand.
//
// The inserted branches are written for the event script's shell. Besides its variables $HA_BIN
// (the cluster tool), $HA_PREFIX and $REMOTE_HOST (the other node) and its log and vexoha_log
// functions, they rely on $MSG_FILE, the file holding the message being dispatched.
#pragma once

// Cluster tool, event script source and rsync password option of the current (package) layout.
inline constexpr const char kAisPackageTool[] = "/var/packages/Twinora/target/sbin/vexoha";
inline constexpr const char kAisPackageScript[] = "/var/packages/Twinora/target/sbin/handle_ais.sh";
inline constexpr const char kAisPackagePassword[] =
    "--password-file=/var/packages/Twinora/etc/confsync/rsync.pw";

// The same for the older layout.
inline constexpr const char kAisLegacyTool[] = "/usr/vexo/vexoha/sbin/vexoha";
inline constexpr const char kAisLegacyScript[] = "/usr/vexo/vexoha/sbin/handle_ais.sh";
inline constexpr const char kAisLegacyPassword[] =
    "--password-file=/usr/vexo/vexoha/etc/confsync/rsync.pw";

// The patched copy that is pushed to the peer, by its full path and as a name in the cluster's
// working directory. That directory must be root's alone (a real directory owned by root, writable
// by no one else; created when missing) before anything is copied into it.
inline constexpr const char kAisPatchedScript[] = "/tmp/ha/handle_ais.sh";
inline constexpr const char kAisWorkDir[] = "/tmp/ha";
inline constexpr const char kAisPatchedName[] = "handle_ais.sh";

// Programs run by the actions.
inline constexpr const char kAisCp[] = "/bin/cp";
inline constexpr const char kAisSed[] = "/bin/sed";
inline constexpr const char kAisRsync[] = "/usr/bin/rsync";
inline constexpr const char kAisCrmNode[] = "/bin/crm_node";

// rsync push: fixed options and the destination pattern (filled with the peer's replication
// address).
inline constexpr const char kAisRsyncPort[] = "--port=874";
inline constexpr const char kAisRsyncFlags[] = "-ltsRcp";
inline constexpr const char kAisRsyncDest[] = "root@%s::vexoha_root";

// The message that starts the inserted "UPDT_PRE" branch on the peer (older layout).
inline constexpr const char kAisUpdtPreMessage[] = "UPDT_PRE";

// sed addresses: the existing case labels before which the new branches are inserted.
inline constexpr const char kAisLabelCheckRequest[] = "/^[[:space:]]*\"P_CHKREQ\")/";
inline constexpr const char kAisLabelStart[] = "/^[[:space:]]*\"START   \")/";
inline constexpr const char kAisLabelStruct[] = "/^[[:space:]]*\"STRUCT  \")/";

// The inserted branches. Shell lines are separated by the two characters backslash and "n", which
// the sed insert command turns into line ends; the texts hold no other backslash.

// "P_CHKREQ": the other node asks this one to check an update image. The message carries the
// requester's pid (positions 9-16) and the image path (17-512); the answer is a reply file
// "P_CHKRES" / pid / result digit (0 fine, 1 upgrade not allowed, 2 no volume space, 3 image
// check failed) sent back as "-fIlE-:<path>".
inline constexpr const char kAisInsertCheckRequest[] =
    "    \"P_CHKREQ\")\\n"
    "        log \"[check patch_new]\"\\n"
    "        (\\n"
    "        req_pid=$(head -n 1 \"$MSG_FILE\" | cut -c9-16 | tr -d ' ')\\n"
    "        pat_path=$(head -n 1 \"$MSG_FILE\" | cut -c17-512)\\n"
    "        reply=/tmp/ha/.ha.patch.check.$$\\n"
    "        echo P_CHKRES > \"$reply\"\\n"
    "        echo \"$req_pid\" >> \"$reply\"\\n"
    "        pat_size=$(($(wc -c < \"$pat_path\" 2>/dev/null || echo 0)))\\n"
    "        prod_ver=$(/bin/get_key_value /etc.defaults/VERSION productversion)\\n"
    "        [ \"$prod_ver\" = \"6.2.2\" ] || pat_size=$((pat_size / 2))\\n"
    "        echo \"$pat_size\" > /tmp/server.pat.size\\n"
    "        chk_pat() {\\n"
    "            upg_st=$(/usr/vexo/bin/vexowebapi --exec api=VEXO.Core.Upgrade method=status "
    "version=1 2>&1)\\n"
    "            if ! echo \"$upg_st\" | grep -q '\"allow_upgrade\"[[:space:]]*:[[:space:]]*true'; "
    "then\\n"
    "                err_msg=\"upgrade not allowed: $upg_st\"\\n"
    "                log \"$err_msg, free space: $(df -h 2>&1)\"\\n"
    "                echo \"$upg_st\" | grep -q \"no enough volume space\" && return 2\\n"
    "                return 1\\n"
    "            fi\\n"
    "            err_msg=$(vexoupgrade --check-pat \"$pat_path\" 2>&1) || return 3\\n"
    "            return 0\\n"
    "        }\\n"
    "        chk_pat\\n"
    "        err=$?\\n"
    "        if [ \"$err\" -ne 0 ]; then\\n"
    "            mv -f \"$pat_path\" /run/ && pat_path=\"/run/${pat_path##*/}\"\\n"
    "            chk_pat\\n"
    "            err=$?\\n"
    "        fi\\n"
    "        rm -f /tmp/server.pat.size\\n"
    "        if [ \"$err\" -ne 0 ]; then\\n"
    "            log \"check-pat failed: $err_msg, free space: $(df -h 2>&1)\"\\n"
    "            rm -f \"$pat_path\"\\n"
    "        fi\\n"
    "        printf %s \"$err\" >> \"$reply\"\\n"
    "        crm_node --node \"$REMOTE_HOST\" --mesg \"-fIlE-:$reply\"\\n"
    "        rm -f \"$reply\" \"$MSG_FILE\"\\n"
    "        ) >/dev/null 2>&1 &\\n"
    "        ;;";

// "START   ": start of the update on the passive node.
inline constexpr const char kAisInsertStart[] =
    "    \"START   \")\\n"
    "        log \"[upg start for passive_zem]\"\\n"
    "        (\\n"
    "        stop pkg-vexoha-upgrade-passive-prestart\\n"
    "        ha_ver=$(/bin/get_key_value /var/packages/Twinora/INFO version)\\n"
    "        ha_build=${ha_ver##*-}\\n"
    "        if [ \"${ha_build:-0}\" -gt 556 ] 2>/dev/null; then\\n"
    "            \"$HA_BIN\" --upg-start-passive\\n"
    "        else\\n"
    "            log \"upgrade passive by modified ais\"\\n"
    "            mkdir -p /var/lib/ha\\n"
    "            rm -f /var/lib/ha/ha.upg\\n"
    "            echo 'role=\"passive\"' > /var/lib/ha/ha.upg\\n"
    "            patch_path=/user@example.com\\n"
    "            [ \"$(/bin/get_key_value /tmp/.ha.conf is_hybrid)\" = \"true\" ] && "
    "patch_path=/upd@te_passv.pat\\n"
    "            [ \"$(/bin/get_key_value /etc.defaults/VERSION productversion)\" = \"6.2\" ] && "
    "rm -f /var/lib/ha/upg.passive.constraint\\n"
    "            if [ -f \"$patch_path\" ]; then\\n"
    "                \"$HA_BIN\" --upg-start-passive\\n"
    "            else\\n"
    "                patch_path=\"/run$patch_path\"\\n"
    "                if ! vexoupgrade --patch \"$patch_path\"; then\\n"
    "                    log \"fail to vexoupgrade --patch $patch_path\"\\n"
    "                    \"$HA_BIN\" --unbind-local\\n"
    "                fi\\n"
    "            fi\\n"
    "        fi\\n"
    "        ) >/dev/null 2>&1 &\\n"
    "        ;;";

// "UPDT_PRE" (older layout): waits until this node is standby with an update image in place,
// then keeps clearing the remote-busy marker until the node is back online.
inline constexpr const char kAisInsertUpdtPre[] =
    "    \"UPDT_PRE\")\\n"
    "        log \"[UPDT_PRE]\"\\n"
    "        (\\n"
    "        local_name=$(\"$HA_BIN\" --local-name)\\n"
    "        until { [ -f /user@example.com ] || [ -f /upd@te_passv.pat ]; } && "
    "\"$HA_BIN\" --status | grep -F -- \"$local_name\" | grep -qi standby; do\\n"
    "            sleep 1\\n"
    "        done\\n"
    "        pass=0\\n"
    "        while :; do\\n"
    "            [ -f /tmp/ha/ha_remote_busy ] && rm -f /tmp/ha/ha_remote_busy\\n"
    "            pass=$((pass + 1))\\n"
    "            if [ $((pass % 10)) -ne 0 ]; then\\n"
    "                sleep 1\\n"
    "            elif \"$HA_BIN\" --status | grep Online | grep -qwF -- \"$local_name\"; then\\n"
    "                break\\n"
    "            fi\\n"
    "        done\\n"
    "        vexoha_log \"[UPDT_PRE] $local_name online after $pass passes\"\\n"
    "        ) >/dev/null 2>&1 &\\n"
    "        ;;";
