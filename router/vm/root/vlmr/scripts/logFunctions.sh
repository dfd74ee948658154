#!/bin/sh
# The router's diagnostics dump.
echo "==== system ===="
uptime
echo "==== interfaces ===="
ifconfig
echo "==== end ===="
