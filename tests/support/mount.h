// Mount: a file system mounted for one test (root only), detached when the
// object goes. One thread.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace agent::testing {

class Mount {
 public:
  Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
        const std::string& data)
      : target_(target) {
    ::mkdir(target.c_str(), 0755);
    mounted_ = ::mount(source.c_str(), target.c_str(), type, flags, data.c_str()) == 0;
    EXPECT_TRUE(mounted_) << "mount " << target << ": " << std::strerror(errno);
  }
  ~Mount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // Makes a bind mount read-only (a bind mount takes MS_RDONLY only on a
  // remount).
  bool RemountReadOnly() {
    return ::mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }

 private:
  const std::string target_;
  bool mounted_ = false;
};

}  // namespace agent::testing
