#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys.h"
#include "discovery/commands.h"
#include "discovery/discovery.h"
#include "discovery/files.h"

namespace ferrolt {
namespace {

bool is_symbolic_link(const std::string& path) {
  const auto info = discovery::link_metadata(path);
  return info && S_ISLNK(info->st_mode);
}

// Writes the bytes to a new file at `path` with permission 0755 and flushes
// them to stable storage. A link planted at `path` is never followed. 0 or
// the error number.
int write_plugin_file(const std::string& path, const std::string& bytes) {
  FileDescriptor file(create_new_file(path, 0600));
  if (!file.is_open()) return errno;
  if (const int error = write_all(file.get(), bytes)) return error;
  // A power loss after the rename must not leave an empty plugin behind.
  if (::fsync(file.get()) != 0) return errno;
  if (::fchmod(file.get(), 0755) != 0) return errno;
  return file.close();
}

}  // namespace

std::optional<crypto::Digest> file_sha256(const std::string& path) {
  const auto bytes = discovery::read_whole_file(path);
  if (!bytes) return std::nullopt;
  return crypto::sha256(crypto::bytes_of(*bytes));
}

CommandResult install_plugins(const Paths& paths) {
  uint64_t written = 0;
  for (const GameInstall& install : game_installs(paths.home)) {
    for (const GameBuild& build : kGameBuilds) {
      if (!carries_build(install, build)) continue;
      const std::string file_name(build.plugin_file);
      const auto source = discovery::read_whole_file(join_path(paths.plugin_files, file_name));
      if (!source) return fail(file_name + " is missing from the Ferrolt plugin.");

      // Nothing is written through a linked folder or over a linked file.
      const std::string plugins_dir = build_plugins_dir(install, build);
      if (is_symbolic_link(plugins_dir)) continue;
      if (const int error = create_directories(plugins_dir)) return fail(os_error_text(error));
      const std::string target = join_path(plugins_dir, file_name);
      if (is_symbolic_link(target)) continue;
      if (file_sha256(target) == crypto::sha256(crypto::bytes_of(*source))) continue;

      // The game must never see a half-written plugin: write beside it, rename over it.
      const std::string temporary = join_path(plugins_dir, "." + file_name + ".ferrolt-tmp");
      if (const int error = write_plugin_file(temporary, *source))
        return fail(os_error_text(error));
      if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
      if (const int error = flush_folder_of(target)) return fail(os_error_text(error));
      ++written;
    }
  }
  return nlohmann::json{{"written", written}};
}

}  // namespace ferrolt
