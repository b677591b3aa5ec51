// A savestate file's load with and without its trial, the irq fixture through its generated
// units (state_trial_bench.cmake links them; without them it runs through the bridge).
#include "state_load.h"

BENCHMARK(tessel::bench::BM_StateFileLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
