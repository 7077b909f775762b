#!/usr/bin/env bash
# Prints a "deb-src" entry (deb822 form) for every enabled "deb" entry of the machine's own package
# sources, with the same addresses, suites, components and keys, so that source packages come
# from whatever mirror the machine already uses. Reads the one-line *.list files and the deb822
# *.sources files; entries written by an earlier run of this script are left out.
#
#   scripts/deb-src-sources.sh [APT_ETC_DIR]        (default /etc/apt)
set -euo pipefail
etc=${1:-/etc/apt}
own=tarvelo-src.sources

shopt -s nullglob
lists=()
[ -f "$etc/sources.list" ] && lists+=("$etc/sources.list")
lists+=("$etc"/sources.list.d/*.list)
stanzas=()
for f in "$etc"/sources.list.d/*.sources; do
  [ "$(basename "$f")" = "$own" ] || stanzas+=("$f")
done

# One-line form: deb [opt=value ...] URI SUITE [COMPONENT ...]
if [ ${#lists[@]} -gt 0 ]; then
  awk '
    /^[ \t]*deb[ \t]/ {
      line = $0
      sub(/#.*/, "", line)
      opts = ""
      if (match(line, /\[[^]]*\]/)) {
        opts = substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, 1, RSTART - 1) " " substr(line, RSTART + RLENGTH)
      }
      n = split(line, w, /[ \t]+/)
      k = 0
      for (i = 1; i <= n; i++) if (w[i] != "") f[++k] = w[i]
      if (k < 3) next
      printf "Types: deb-src\nURIs: %s\nSuites: %s\n", f[2], f[3]
      comps = ""
      for (i = 4; i <= k; i++) comps = comps (comps == "" ? "" : " ") f[i]
      if (comps != "") printf "Components: %s\n", comps
      m = split(opts, o, /[ \t]+/)
      for (i = 1; i <= m; i++) {
        split(o[i], kv, "=")
        if (kv[1] == "signed-by") printf "Signed-By: %s\n", kv[2]
        else if (kv[1] == "arch") printf "Architectures: %s\n", kv[2]
        else if (kv[1] == "trusted") printf "Trusted: %s\n", kv[2]
      }
      printf "\n"
    }' "${lists[@]}"
fi

# deb822 form: paragraphs of "Field: value" lines; the stanzas with "deb" among their types.
if [ ${#stanzas[@]} -gt 0 ]; then
  for f in "${stanzas[@]}"; do
    awk '
      function flush(   i, has_deb, enabled) {
        if (nf == 0) return
        has_deb = (" " types " ") ~ /[ \t]deb[ \t]/
        enabled = tolower(enabled_value) != "no"
        if (has_deb && enabled) {
          printf "Types: deb-src\n"
          for (i = 1; i <= nf; i++) if (tolower(name[i]) != "types" && tolower(name[i]) != "enabled") printf "%s\n", field[i]
          printf "\n"
        }
        nf = 0; types = ""; enabled_value = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { if (nf > 0) field[nf] = field[nf] "\n" $0; next }   # continuation line
      {
        nf++
        field[nf] = $0
        name[nf] = $0
        sub(/:.*/, "", name[nf])
        value = $0
        sub(/^[^:]*:[ \t]*/, "", value)
        if (tolower(name[nf]) == "types") types = value
        if (tolower(name[nf]) == "enabled") enabled_value = value
      }
      END { flush() }' "$f"
  done
fi
