#!/usr/bin/env bash
# Starts the key manager from the directory of this script and stays until it ends:
# Keystead watches the process that started it and ends when that process is gone, so
# this script must not exec or leave it in the background.
dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$dir/Keystead" "$@"
exit $?
