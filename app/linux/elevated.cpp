#include "app/linux/elevated.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vlt::app::linux_forms {
namespace {

// Run by root: nothing in it comes from the environment (PATH is its own),
// and the only place it writes is the folder mktemp makes for it, which the
// player's user can neither enter nor rename in the sticky /var/tmp.
constexpr std::string_view kScript = R"sh(PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 077
[ "$#" -ge 3 ] || exit 126
digest=$1
size=$2
name=$3
shift 3
case $name in ''|.|..|*/*) exit 126 ;; esac
case $size in ''|*[!0-9]*) exit 126 ;; esac
place=$(mktemp -d /var/tmp/veltrane-prereq.XXXXXXXXXX) || exit 126
trap 'rm -rf -- "$place"' EXIT
trap 'exit 129' HUP INT TERM
file=$place/$name
head -c "$size" >"$file" || exit 126
exec </dev/null
[ "$(sha256sum <"$file")" = "$digest  -" ] || exit 126
chmod 700 "$file" || exit 126
"$file" "$@"
)sh";

}  // namespace

std::string_view elevated_install_script() { return kScript; }

ProgramStart elevated_installer_start(const core::Digest& sha256, std::uint64_t size,
                                      std::string_view name, const std::vector<std::string>& args,
                                      std::shared_ptr<const core::platform::Fd> input) {
  ProgramStart start;
  start.program = std::string(kElevator);
  start.args = {std::string(kRootShell), "-c",         std::string(kScript),
                "veltrane-prereq",       sha256.hex(), fmt::format("{}", size),
                std::string(name)};
  start.args.insert(start.args.end(), args.begin(), args.end());
  start.quiet = true;
  start.input = std::move(input);
  return start;
}

core::platform::IoResult<core::platform::Fd> create_memory_file(std::string_view name) {
  const int fd = ::memfd_create(std::string(name).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(core::platform::last_io_error());
  return core::platform::Fd(fd);
}

core::platform::IoStatus seal_memory_file(int fd) {
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return std::unexpected(core::platform::last_io_error());
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(core::platform::last_io_error());
  return {};
}

}  // namespace vlt::app::linux_forms
