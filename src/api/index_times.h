// The record times of the request log's index, kept between calls so that counting the records
// of a window reads only what was appended since the last count.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "store/store.h"

namespace zuvo::api {

// Thread-safe. Each index file's times are kept with the bytes read of it so far; a later count
// reads on from there. A file replaced or shortened since (compaction, purge, repair) is read
// again whole; a file gone from the listing is forgotten.
class IndexTimes {
 public:
  // How many indexed records have `from` <= time <= `to`; nullopt when a file does not read.
  std::optional<int64_t> Count(const store::Store& log, const Time& from, const Time& to)
      EXCLUDES(mu_);

 private:
  struct File {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t read = 0;            // bytes taken, up to the end of the last whole line
    std::vector<int64_t> times;  // Unix nanoseconds, one per line with a time
  };
  // Brings `f` up to date with the file at `path`; false when it does not read.
  static bool catchUp(const std::string& path, File* f);

  Mutex mu_;
  std::map<std::string, File> files_ GUARDED_BY(mu_);
};

}  // namespace zuvo::api
