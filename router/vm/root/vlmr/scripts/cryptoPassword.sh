#!/bin/sh
# The web password's stored form: "enc:" and the hex of the plain text.
[ $# -eq 2 ] || { echo "usage: cryptoPassword.sh enc|dec TEXT" >&2; exit 2; }
case "$1" in
enc) printf 'enc:%s' "$(printf '%s' "$2" | od -An -v -tx1 | tr -d ' \n')" ;;
dec)
	case "$2" in enc:*) ;; *) echo "cryptoPassword.sh: not an encrypted password" >&2; exit 1 ;; esac
	hex=${2#enc:}
	out=""
	while [ -n "$hex" ]; do
		byte=${hex%"${hex#??}"}
		hex=${hex#??}
		# busybox's printf knows octal escapes only
		out="$out$(printf '\\%03o' $((0x$byte)))"
	done
	# shellcheck disable=SC2059 # the format is the escapes made above
	printf "$out"
	;;
*) echo "usage: cryptoPassword.sh enc|dec TEXT" >&2; exit 2 ;;
esac
