// The shell session's script table: POSIX sh with awk and util-linux's lsblk, each
// printing one compact JSON document (or the error object {"ps_script_err_alpha":
// "<kind>_<message>"}) on one line. Each runs in a subshell reading /dev/null, so an
// exit or a stray read of standard input never touches the session's own input.
#include "Flow/PowerShellSession.h"

#include <array>

namespace
{
// Memory modules from the firmware's table through dmidecode (root only): keys Brand,
// Model, Type, Freq, Size GB, Bank, Device; empty slots left out.
constexpr std::string_view MemoryModules = R"SH((
if ! command -v dmidecode >/dev/null 2>&1; then
  printf '{"ps_script_err_alpha":"CommandNotFoundException_dmidecode is not installed"}\n'; exit 0; fi
if ! table=$(dmidecode -t 17 2>/dev/null) || [ -z "$table" ]; then
  printf '{"ps_script_err_alpha":"UnauthorizedAccessException_memory module table not readable"}\n'; exit 0; fi
printf '%s\n' "$table" | awk '
function esc(s) { gsub(/\\/, "\\\\", s); gsub(/"/, "\\\"", s); gsub(/[\001-\037]/, "", s); return s }
function known(s) { return (s != "" && s != "Unknown" && s != "Not Specified" && s != "None") }
function emit(   gb, n) {
  if (!dev) return
  dev = 0
  if (size == "" || size ~ /No Module/ || size ~ /^0 /) return
  if (!known(freq)) { err = "EConfiguredClockSpeed"; return }
  split(size, n, " "); gb = n[1] + 0
  if (n[2] == "MB") gb = gb / 1024; else if (n[2] == "TB") gb = gb * 1024
  split(freq, n, " ")
  out = out sprintf("%s{\"Brand\":\"%s\",\"Model\":\"%s\",\"Type\":\"%s\",\"Freq\":%d,\"Size GB\":%d,\"Bank\":\"%s\",\"Device\":\"%s\"}",
    (out == "" ? "" : ","), esc(known(brand) ? brand : "Unknown"), esc(known(model) ? model : "Unknown"),
    esc(known(type) ? type : "DDR"), n[1] + 0, int(gb + 0.5), esc(known(bank) ? bank : "Unknown"),
    esc(known(loc) ? loc : "Unknown"))
}
/^Memory Device/ { emit(); dev = 1; size = brand = model = type = freq = bank = loc = ""; next }
/^Handle / { emit(); next }
dev && /^\t[^\t]/ {
  line = $0; sub(/^\t/, "", line); k = line; sub(/: .*$/, "", k); v = line; sub(/^[^:]*: */, "", v)
  sub(/ +$/, "", v)
  if (k == "Size") size = v; else if (k == "Manufacturer") brand = v; else if (k == "Part Number") model = v
  else if (k == "Type") type = v; else if (k == "Bank Locator") bank = v; else if (k == "Locator") loc = v
  else if (k == "Configured Memory Speed" || k == "Configured Clock Speed") freq = v
}
END {
  emit()
  if (err != "") printf "{\"ps_script_err_alpha\":\"RuntimeException_%s\"}\n", err
  else print "[" out "]"
}'
) </dev/null)SH";

// Disks with their mounted volumes from lsblk: Model, Size GB (when not 0), Volumes of
// Drive (mount point), Full %, Label, Size GB, Free GB. A volume whose size reads 0
// is left out rather than failing the whole list.
constexpr std::string_view Drives = R"SH((
if ! command -v lsblk >/dev/null 2>&1; then
  printf '{"ps_script_err_alpha":"CommandNotFoundException_lsblk is not installed"}\n'; exit 0; fi
if ! list=$(lsblk -P -b -o NAME,PKNAME,TYPE,MODEL,SIZE,MOUNTPOINT,LABEL,FSSIZE,FSAVAIL 2>/dev/null); then
  printf '{"ps_script_err_alpha":"CimException_Pt"}\n'; exit 0; fi
printf '%s\n' "$list" | awk '
function val(k,   r) { r = ""; if (match($0, "(^| )" k "=\"[^\"]*\"")) { r = substr($0, RSTART, RLENGTH); sub(/^ /, "", r); r = substr(r, length(k) + 3); r = substr(r, 1, length(r) - 1) } return r }
function esc(s) { gsub(/\\x20/, " ", s); gsub(/\\/, "\\\\", s); gsub(/"/, "\\\"", s); gsub(/[\001-\037]/, "", s); sub(/^ +/, "", s); sub(/ +$/, "", s); return s }
function top(d,   g) { g = 0; while ((d in parent) && parent[d] != "" && g < 16) { d = parent[d]; g++ } return d }
{ n++; name[n] = val("NAME"); parent[name[n]] = val("PKNAME"); type[n] = val("TYPE"); model[n] = esc(val("MODEL"))
  size[n] = val("SIZE"); mnt[n] = val("MOUNTPOINT"); label[n] = esc(val("LABEL")); fss[n] = val("FSSIZE"); fsa[n] = val("FSAVAIL") }
END {
  printf "["; first = 1
  for (i = 1; i <= n; i++) {
    if (type[i] != "disk") continue
    printf "%s{\"Model\":\"%s\"", (first ? "" : ","), (model[i] == "" ? "Unknown" : model[i]); first = 0
    if (size[i] + 0 != 0) printf ",\"Size GB\":%d", int(size[i] / 1073741824 + 0.5)
    printf ",\"Volumes\":["; vf = 1
    for (j = 1; j <= n; j++) {
      if (mnt[j] == "" || top(name[j]) != name[i]) continue
      s = fss[j] + 0; f = fsa[j] + 0
      if (s <= 0) continue
      printf "%s{\"Drive\":\"%s\",\"Full %%\":%.1f,\"Label\":\"%s\",\"Size GB\":%d,\"Free GB\":%.1f}", (vf ? "" : ","),
        esc(mnt[j]), (s - f) / s * 100, (label[j] == "" ? "None" : label[j]), int(s / 1073741824 + 0.5), f / 1073741824
      vf = 0
    }
    printf "]}"
  }
  print "]"
}'
) </dev/null)SH";

// A summary of the system: operating system, kernel, machine, host name, memory.
constexpr std::string_view System = R"SH((
esc() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g' | tr -d '\000-\037'; }
[ -r /etc/os-release ] && . /etc/os-release
mem=$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo 2>/dev/null)
printf '{"OsName":"%s","OsVersion":"%s","Kernel":"%s","Machine":"%s","HostName":"%s","MemoryKB":%s}\n' \
  "$(esc "${NAME:-Linux}")" "$(esc "${VERSION_ID:-}")" "$(esc "$(uname -r)")" "$(esc "$(uname -m)")" \
  "$(esc "$(uname -n)")" "${mem:-0}"
) </dev/null)SH";

// One processor busy for five seconds; prints 5.
constexpr std::string_view Spin = R"SH((
n=5; e=$(( $(date +%s) + n )); while [ "$(date +%s)" -lt "$e" ]; do :; done; echo $n
) </dev/null)SH";

constexpr std::array<PsScript, 4> Table = {{
    {"MM", MemoryModules},
    {"DD", Drives},
    {"SI", System},
    {"SPIN", Spin},
}};
} // namespace

std::span<const PsScript> PsScripts()
{
    return Table;
}

std::string_view ScriptName(std::int64_t id)
{
    if (id < 0 || id >= static_cast<std::int64_t>(Table.size())) return {};
    return Table[static_cast<std::size_t>(id)].name;
}
