// Stands in for Windows PowerShell on Linux for the four system probes of kestrix, run as
// "powershell -NoProfile -Command <script>". After any number of statements that set the
// console encoding to UTF-8, the script must be one of the probes; each answers in the
// form its Windows query prints, from the kernel's own figures:
//   uptime   seconds since boot, from /proc/uptime
//   cpu      processor load in whole percent, sampled from /proc/stat
//   memory   {"total":…,"free":…} in bytes, from MemTotal and MemAvailable of /proc/meminfo
//   disk     {"Size":…,"FreeSpace":…} of the root file system for drive C:, nothing else
// Any other script is an error on standard error with exit code 1.
#include <sys/statvfs.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kEncodingPrefix =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; ";
constexpr std::string_view kUptime =
    "(New-TimeSpan -Start (Get-CimInstance Win32_OperatingSystem).LastBootUpTime -End "
    "(Get-Date)).TotalSeconds";
constexpr std::string_view kCpu = "(Get-CimInstance Win32_Processor).LoadPercentage";
constexpr std::string_view kMemory =
    "$o=Get-CimInstance Win32_OperatingSystem; [PSCustomObject]@{total="
    "($o.TotalVisibleMemorySize)*1024; free=($o.FreePhysicalMemory)*1024} | ConvertTo-Json "
    "-Compress";
constexpr std::string_view kDiskHead = "(Get-CimInstance Win32_LogicalDisk -Filter \"DeviceID='";
constexpr std::string_view kDiskTail =
    "'\" | Select-Object Size,FreeSpace | ConvertTo-Json -Compress)";

// How long the processor is watched for its load.
constexpr auto kCpuSample = std::chrono::milliseconds(250);

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool slurp(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void answer(const std::string& line) {
  std::string out = line + "\r\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int fail(const std::string& message) {
  std::string out = message + "\r\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  return 1;
}

int uptime() {
  std::string text;
  if (!slurp("/proc/uptime", text)) return fail("cannot read /proc/uptime");
  answer(text.substr(0, text.find(' ')));
  return 0;
}

// The busy and total jiffies of all processors together, from the "cpu " line.
std::optional<std::pair<uint64_t, uint64_t>> cpu_times() {
  std::string text;
  if (!slurp("/proc/stat", text) || !text.starts_with("cpu ")) return std::nullopt;
  std::istringstream line(text.substr(4, text.find('\n') - 4));
  std::vector<uint64_t> fields;
  uint64_t n;
  while (line >> n) fields.push_back(n);
  if (fields.size() < 4) return std::nullopt;
  // user nice system idle iowait irq softirq steal; guest time is already inside user.
  uint64_t total = 0;
  for (size_t i = 0; i < fields.size() && i < 8; ++i) total += fields[i];
  uint64_t idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
  return std::pair{total - idle, total};
}

int cpu() {
  auto before = cpu_times();
  std::this_thread::sleep_for(kCpuSample);
  auto after = cpu_times();
  if (!before || !after) return fail("cannot read /proc/stat");
  uint64_t busy = after->first - before->first, total = after->second - before->second;
  uint64_t percent = total == 0 ? 0 : (busy * 100 + total / 2) / total;
  answer(std::to_string(percent > 100 ? 100 : percent));
  return 0;
}

// The figure of a /proc/meminfo line such as "MemTotal:   16318412 kB", in bytes.
std::optional<uint64_t> meminfo_bytes(const std::string& text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      std::istringstream fields{std::string(line.substr(key.size() + 1))};
      uint64_t kib;
      if (fields >> kib) return kib * 1024;
    }
    at = end + 1;
  }
  return std::nullopt;
}

int memory() {
  std::string text;
  if (!slurp("/proc/meminfo", text)) return fail("cannot read /proc/meminfo");
  auto total = meminfo_bytes(text, "MemTotal");
  // Kernels before 3.14 have no MemAvailable.
  auto free = meminfo_bytes(text, "MemAvailable");
  if (!free) free = meminfo_bytes(text, "MemFree");
  if (!total || !free) return fail("cannot read /proc/meminfo");
  answer("{\"total\":" + std::to_string(*total) + ",\"free\":" + std::to_string(*free) + "}");
  return 0;
}

// Drive C: is the root file system; the device filter matches in any letter case, as the
// Windows query's does. Other drives do not exist, and such a query prints nothing.
int disk(std::string_view drive) {
  if (drive != "C:" && drive != "c:") return 0;
  struct statvfs fs;
  if (statvfs("/", &fs) != 0) return fail("cannot read the root file system");
  uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  answer("{\"Size\":" + std::to_string(uint64_t{fs.f_blocks} * unit) +
         ",\"FreeSpace\":" + std::to_string(uint64_t{fs.f_bavail} * unit) + "}");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || lower(argv[1]) != "-noprofile" || lower(argv[2]) != "-command") {
    return fail("This PowerShell stand-in takes only -NoProfile -Command <script>.");
  }
  std::string_view script = argv[3];
  while (script.starts_with(kEncodingPrefix)) script.remove_prefix(kEncodingPrefix.size());
  if (script == kUptime) return uptime();
  if (script == kCpu) return cpu();
  if (script == kMemory) return memory();
  if (script.size() == kDiskHead.size() + 2 + kDiskTail.size() && script.starts_with(kDiskHead) &&
      script.ends_with(kDiskTail)) {
    std::string_view drive = script.substr(kDiskHead.size(), 2);
    if (std::isalpha(static_cast<unsigned char>(drive[0])) && drive[1] == ':') return disk(drive);
  }
  return fail(
      "This PowerShell stand-in answers only the system probes of kestrix; "
      "unsupported script: " +
      std::string(script));
}
