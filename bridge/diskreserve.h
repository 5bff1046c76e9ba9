// The free space a volume keeps whatever the Mac sends: received files,
// unpacked archives and drops stop short of it, so the agent's own settings
// and log, and every other program on that disk, still have room.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.h"
#include "base/http.h"

namespace kv {

struct volumeSpace {
  uint64_t capacity = 0;
  uint64_t available = 0;  // free to this user
};
using spaceFn = std::function<result<volumeSpace>(const std::filesystem::path&)>;

// The space of the volume that holds path (which must exist).
result<volumeSpace> spaceOf(const std::filesystem::path& path);
// Where no volume's space can be read: "not available on this system".
result<volumeSpace> spaceNotBuilt(const std::filesystem::path& path);

// What stays free on a volume of that size: 2 GiB or 5 %, whichever is more.
uint64_t freeReserve(uint64_t capacity);

class diskReserve {
 public:
  explicit diskReserve(spaceFn space);
  // Whether bytes more can be written below folder and still leave the
  // reserve free; the error says so in the user's words.
  result<void> room(const std::filesystem::path& folder, uint64_t bytes) const;

  // Checks the volume again as a write goes on: once in every `every`
  // bytes written, that the next `every` still fit.
  class watch {
   public:
    watch(const diskReserve& r, std::filesystem::path folder, uint64_t every = 8 << 20)
        : r_(r), folder_(std::move(folder)), every_(every) {}
    result<void> wrote(uint64_t bytes);

   private:
    const diskReserve& r_;
    std::filesystem::path folder_;
    uint64_t every_, since_ = 0;
  };

 private:
  spaceFn space_;
};

// A request's Content-Length; nothing for a chunked or unreadable one.
std::optional<uint64_t> declaredLength(const httpRequest& req);

// The error room gives when the reserve would be crossed.
extern const char* const diskFullText;

}  // namespace kv
