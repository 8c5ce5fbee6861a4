#!/bin/bash
# Starts the bank's online-banking client. This installation has no client: the script
# only says what it would start. Argument: the customer kind of the inserted key.
echo "openClient.sh: would start the online-banking client for customer kind '${1:-}'" >&2
exit 0
