// Sets environment variables for one test and puts the old values back afterwards,
// so that routines reading HOME or XDG_* look at temporary folders.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace duskmere::testing {

namespace detail {
inline void SetVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}
inline void UnsetVariable(const std::string& name) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}
}  // namespace detail

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        detail::SetVariable(it->first, *it->second);
      else
        detail::UnsetVariable(it->first);
    }
  }

  // Sets name to value for the rest of this object's life.
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    detail::SetVariable(name, value);
  }
  // Removes name for the rest of this object's life.
  void Unset(const std::string& name) {
    Save(name);
    detail::UnsetVariable(name);
  }

 private:
  void Save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace duskmere::testing
