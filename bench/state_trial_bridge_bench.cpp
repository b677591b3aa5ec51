// A savestate file's load with and without its trial, the irq fixture through the interpreter
// bridge alone.
#include "state_load.h"

BENCHMARK(tessel::bench::BM_StateFileLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
