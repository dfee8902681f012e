#!/usr/bin/env bash
# The benchmark's naive peer: what a shell user would write to forward a folder.
# inotifywait reports each file closed after writing or moved in; a loop POSTs it with
# curl and deletes it when the POST succeeded. The same headers and query as the forwarder.
#
# Usage: naive_peer.sh URL DIR...
# "Watches established." on standard error says the watches are in place.
set -u
url=$1
shift

# Sets $encoded to the forwarder's query encoding of $1: letters, digits and '_' stay,
# a blank becomes '+', every other byte %XX.
encode() {
    local LC_ALL=C
    local name=$1 character i
    encoded=''
    for ((i = 0; i < ${#name}; i++)); do
        character=${name:i:1}
        case $character in
            [a-zA-Z0-9_]) encoded+=$character ;;
            ' ') encoded+='+' ;;
            *) printf -v character '%%%02X' "'$character"; encoded+=$character ;;
        esac
    done
}

inotifywait -m -e close_write,moved_to --format '%w%f' "$@" |
    while IFS= read -r path; do
        encode "${path##*/}"
        curl -s -f -o /dev/null --data-binary @"$path" \
            -H 'Accept: text/*' -H 'Content-type: application/xml' -A 'Korvane Vantrel' \
            "$url?filename=$encoded" && rm -f -- "$path"
    done
