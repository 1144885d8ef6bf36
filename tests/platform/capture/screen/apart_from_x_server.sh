#!/bin/sh
# Runs a command under Xvfb as a display on another machine would run it: the X server and the
# command each in an IPC namespace of its own, so the server cannot attach the command's shared
# memory. Making the namespaces needs root: without it the test is skipped (77).
# SPDX-License-Identifier: MIT
# usage: apart_from_x_server.sh RUN_XVFB COMMAND [ARGUMENTS...]
xvfb_run=$1
shift
unshare --ipc true 2>/dev/null || { echo "unshare --ipc needs root: skipped"; exit 77; }
exec unshare --ipc "$xvfb_run" unshare --ipc "$@"
