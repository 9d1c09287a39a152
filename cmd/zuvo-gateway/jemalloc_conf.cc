// jemalloc's settings for the gateway, linked into the binary only when it links jemalloc.
// jemalloc reads them at its start; MALLOC_CONF in the environment still overrides each one.
//
// By default jemalloc hands freed pages back to the system only while the process allocates, so
// a gateway that went idle after a burst of agent turns kept the burst's memory for as long as
// it stayed idle (hundreds of MB after 1 MiB turns). A background thread returns them on its own
// time instead: pages left free for 5 s (dirty_decay_ms) go back to the system at once
// (muzzy_decay_ms 0: no lazily freed pages that still count as resident), so an idle gateway is
// back near its resident set of small calls within seconds. Busy, the freed pages are reused
// long before they decay. Shorter decays cost throughput: at 1 s small calls took about a third
// more CPU, at 0 (every free returned) a 1 MiB turn took several times as long.
#include <jemalloc/jemalloc.h>

const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0";
