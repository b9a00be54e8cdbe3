// One running instance per user and application identifier, over a UNIX socket.
//
// The instances of an application meet at an address derived from its identifier. In the user's private
// runtime folder ($XDG_RUNTIME_DIR, when it is a folder of this user that nobody else may enter) the first
// launch takes an flock on "<app_id>.lock" (released by the kernel when the process ends, so a crashed
// instance leaves nothing that blocks the next) and listens on "<app_id>.sock", replacing a stale socket
// file. Without such a folder the address is a name in the abstract socket namespace that carries the user
// id; binding it is the lock. Either way both ends check that the peer runs as the same user (SO_PEERCRED).
//
// A later launch connects, sends one JSON text {"args": [...], "cwd": "...", "startup_id": "..."} and closes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora::desktop {

struct InstanceAddress {
  std::filesystem::path socket_path;  // empty: the abstract namespace
  std::filesystem::path lock_path;
  std::string abstract_name;
};

InstanceAddress instance_address(const std::string& app_id, const char* runtime_dir);

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
  std::string startup_id;  // the launch's startup notification id, when it has one
};

class SingleInstance {
 public:
  using Handler = std::function<void(SecondLaunch)>;

  // True: this process is the first; *holder keeps the address and calls handler on its own thread for every
  // later launch. False: another instance holds the address; it has been handed `launch` when it could be
  // reached.
  static bool claim(const InstanceAddress& address, const SecondLaunch& launch, Handler handler,
                    std::unique_ptr<SingleInstance>* holder);

  ~SingleInstance();  // stops listening and gives the address up
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance() = default;
  void serve();
  void serve_one(int fd);

  InstanceAddress address_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  Handler handler_;
  std::thread thread_;
};

}  // namespace velmora::desktop
