// The minisign command-line tool as a test oracle: key pairs and signatures made by it at test time.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace velmora::testing {

class MinisignTool {
 public:
  struct KeyPair {
    std::string public_file;  // the whole public key file
    std::filesystem::path secret_path;
  };

  MinisignTool() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-minisign-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~MinisignTool() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  MinisignTool(const MinisignTool&) = delete;
  MinisignTool& operator=(const MinisignTool&) = delete;

  // Whether the tool can be run; tests skip without it.
  static bool available() { return run({"minisign", "-v"}); }

  // A new key pair without a password; none when the tool failed.
  std::optional<KeyPair> make_key(const std::string& name) {
    auto pub = dir_ / (name + ".pub");
    auto key = dir_ / (name + ".key");
    if (!run({"minisign", "-G", "-f", "-W", "-p", pub.string(), "-s", key.string()})) return std::nullopt;
    return KeyPair{read(pub), key};
  }

  // The signature file for the bytes; none when the tool failed.
  std::optional<std::string> sign(const KeyPair& key, const std::string& bytes,
                                  const std::string& trusted_comment, bool legacy = false) {
    auto message = dir_ / ("message-" + std::to_string(counter_++));
    std::ofstream(message, std::ios::binary) << bytes;
    auto sig = message.string() + ".minisig";
    std::vector<std::string> args = {"minisign", "-S", "-s", key.secret_path.string(), "-m", message.string(),
                                     "-x",       sig,  "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    if (!run(args)) return std::nullopt;
    return read(sig);
  }

  // Whether the tool itself accepts the signature file for the bytes with the public key file.
  bool tool_verifies(const std::string& public_file, const std::string& bytes,
                     const std::string& signature_file) {
    auto base = dir_ / ("check-" + std::to_string(counter_++));
    std::ofstream(base.string() + ".pub", std::ios::binary) << public_file;
    std::ofstream(base, std::ios::binary) << bytes;
    std::ofstream(base.string() + ".minisig", std::ios::binary) << signature_file;
    return run({"minisign", "-V", "-q", "-p", base.string() + ".pub", "-m", base.string(), "-x",
                base.string() + ".minisig"});
  }

 private:
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs a program from an argument vector with no input and no output; true when it exits with 0.
  static bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::filesystem::path dir_;
  int counter_ = 0;
};

}  // namespace velmora::testing
