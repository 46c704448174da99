#!/usr/bin/env bash
# Fails when a shared library exports a symbol outside the public API.
#
#   check_exports.sh LIBRARY INCLUDE_DIR
#
# The public API is what the headers under INCLUDE_DIR declare: a C++ symbol
# passes when it lies in VEXO::<NS> for a namespace NS that the headers open
# and its next name (the function, class or variable) is a name the headers
# use; an unmangled symbol passes when it begins with vexo_ and the headers
# name it. Each symbol that fails is printed on its own "internal: " line.
set -euo pipefail
lib=${1:?usage: check_exports.sh LIBRARY INCLUDE_DIR}
include=${2:?usage: check_exports.sh LIBRARY INCLUDE_DIR}
mapfile -t headers < <(find "$include" -name '*.h' | sort)
if [ ${#headers[@]} -eq 0 ]; then
  echo "check_exports: no headers under $include" >&2
  exit 2
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Names the headers use, and the namespaces they open (after comments are
# dropped, so a name in a comment does not count).
sed -e 's://.*$::' "${headers[@]}" | grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort -u >"$scratch/words"
sed -e 's://.*$::' "${headers[@]}" | grep -oE 'namespace +[A-Za-z_][A-Za-z0-9_:]*' |
  awk '{ n = split($2, p, "::"); for (i = 1; i <= n; i++) print p[i] }' | sort -u >"$scratch/namespaces"

# Dynamic symbols defined by the library, without version suffixes; absolute
# symbols are version nodes, not code or data.
nm -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort -u >"$scratch/mangled"
if [ ! -s "$scratch/mangled" ]; then
  echo "check_exports: $lib exports nothing" >&2
  exit 1
fi
c++filt <"$scratch/mangled" >"$scratch/demangled"
paste "$scratch/mangled" "$scratch/demangled" >"$scratch/symbols"

awk -F'\t' -v words="$scratch/words" -v namespaces="$scratch/namespaces" '
  BEGIN {
    while ((getline w < words) > 0) word[w] = 1
    while ((getline n < namespaces) > 0) if (n != "VEXO") ns[n] = 1
  }
  # Drops template arguments: VEXO::AV::F<int>::G -> VEXO::AV::F::G.
  function untemplate(s,   out, depth, i, c) {
    out = ""; depth = 0
    for (i = 1; i <= length(s); i++) {
      c = substr(s, i, 1)
      if (c == "<") depth++
      else if (c == ">") depth--
      else if (depth == 0) out = out c
    }
    return out
  }
  function public_cxx(d,   name, p, n) {
    sub(/^(typeinfo name for|typeinfo for|vtable for|VTT for|construction vtable for|non-virtual thunk to|virtual thunk to|covariant return thunk to|guard variable for) /, "", d)
    name = untemplate(d)
    sub(/\(.*/, "", name)
    sub(/ .*/, "", name)
    n = split(name, p, "::")
    return n >= 3 && p[1] == "VEXO" && (p[2] in ns) && (p[3] in word)
  }
  {
    mangled = $1; demangled = $2
    if (mangled ~ /^_Z/) ok = public_cxx(demangled)
    else ok = mangled ~ /^vexo_/ && (mangled in word)
    if (ok) { public_count++; print "public: " demangled }
    else { bad++; print "internal: " demangled (demangled != mangled ? " [" mangled "]" : "") }
  }
  END {
    printf "%d public, %d internal symbols\n", public_count, bad
    exit bad > 0
  }' "$scratch/symbols"
