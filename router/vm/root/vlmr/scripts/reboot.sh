#!/bin/sh
# Reboots the router: init stops the services (rcK) and restarts the machine.
logger -t reboot.sh "rebooting"
sync
reboot
