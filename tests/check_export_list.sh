#!/usr/bin/env bash
# The export list and the public header name exactly the functions of the C
# interface, and the header's status codes are the library's own (by name;
# the values are compared at compile time, src/core/nq_public_header_check.cpp):
#   check_export_list.sh <export list> <public header> <expected names> <nq_errors.h>
set -euo pipefail
exports=$1 header=$2 expected_file=$3 errors_header=$4
expected=$(grep -v '^#' "$expected_file" | sort -u)
listed=$(sed -n '/global:/,/local:/p' "$exports" | grep -oE '^\s*nq_[a-z0-9_]+;' | tr -d ' ;' | sort -u)
declared=$(grep -oE 'NQ_API [^(]*\bnq_[a-z0-9_]+\(' "$header" | grep -oE 'nq_[a-z0-9_]+\($' | tr -d '(' | sort -u)
status=0
for what in listed declared; do
  if [[ "${!what}" != "$expected" ]]; then
    echo "FAIL: the $what functions differ from the interface (< expected, > $what):" >&2
    diff <(echo "$expected") <(echo "${!what}") >&2 || true
    status=1
  fi
done
public_codes=$(grep -oE '^\s*NQ_(OK|ERR_[A-Z0-9_]+|ERROR_[A-Z0-9_]+) = ' "$header" | tr -d ' =' | sort -u)
library_codes=$(grep -oE 'TNQStatus NQ_(OK|ERR_[A-Z0-9_]+|ERROR_[A-Z0-9_]+) = ' "$errors_header" | sed 's/TNQStatus //; s/ = //' | sort -u)
if [[ "$public_codes" != "$library_codes" || -z "$public_codes" ]]; then
  echo "FAIL: the status codes differ (< $header, > $errors_header):" >&2
  diff <(echo "$public_codes") <(echo "$library_codes") >&2 || true
  status=1
fi
[[ $status -eq 0 ]] && echo "export list and header: $(wc -l <<<"$expected") functions"
exit $status
