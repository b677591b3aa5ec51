// Runs a public gba-tests ROM through the reference interpreter with some of its
// checks stepped over: each listed conditional branch to a check's failure path
// becomes MOV R0, R0. Shows that the checks behind a known failure pass.
// Include after lockstep.h, in the one file of the program that includes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "lockstep.h"

namespace gbatests {

// Runs until the idle PC (or a budget of instructions); returns R12 there.
inline uint32_t run_with_checks_stepped_over(const char* rom, const std::vector<uint32_t>& branches,
                                             void (*media)(codegen_test::Machine&), uint32_t idle_pc) {
  std::vector<uint8_t> image = codegen_test::read_file(codegen_test::testrom(rom));
  for (const uint32_t a : branches) {
    const uint32_t o = a - 0x08000000u;
    if (o + 4 > image.size()) {
      ADD_FAILURE() << std::hex << a << " is outside the image";
      return ~0u;
    }
    const uint32_t w = image[o] | image[o + 1] << 8 | image[o + 2] << 16 | static_cast<uint32_t>(image[o + 3]) << 24;
    if ((w & 0x0E000000u) != 0x0A000000u || (w >> 28) >= 0xE) {
      ADD_FAILURE() << std::hex << a << " holds " << w << ", not a conditional branch";
      return ~0u;
    }
    for (int i = 0; i < 4; ++i) image[o + i] = static_cast<uint8_t>(0xE1A00000u >> (8 * i));
  }
  std::string leaf = rom;
  for (char& c : leaf) c = c == '/' ? '_' : c;
  const std::string path = testing::TempDir() + std::to_string(::getpid()) + "_" + leaf;
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  codegen_test::Machine m;
  const bool loaded = m.load(path, true);
  std::remove(path.c_str());
  if (!loaded) {
    ADD_FAILURE() << "could not load " << path;
    return ~0u;
  }
  if (media != nullptr) media(m);
  m.start(false);
  armv4t::Cpu cpu = lockstep::to_cpu(g_cpu);
  lockstep::RuntimeBus bus;
  for (uint64_t i = 0; i < 20000000 && cpu.r[15] != idle_pc; ++i) {
    const uint32_t pc = cpu.r[15];
    if (m.bus().io.halted || pc < 0x4000u) {
      // Halts and BIOS code go through the run loop (the test BIOS unit).
      lockstep::from_cpu(cpu, g_cpu);
      m.step();
      cpu = lockstep::to_cpu(g_cpu);
      continue;
    }
    lockstep::from_cpu(cpu, g_cpu);
    runtime_should_yield();
    armv4t::DecodedInsn d{};
    if (cpu.thumb) {
      armv4t::decode_thumb(d, m.bus().read_u16(pc), pc);
    } else {
      armv4t::decode_arm(d, m.bus().read_u32(pc), pc);
    }
    uint32_t cycles = 0;
    const armv4t::ExecStatus st = cpu.execute(bus, d, &cycles);
    if (st == armv4t::ExecStatus::Swi) {
      g_cpu.R[15] = pc + (cpu.thumb ? 2 : 4);
      runtime_tail_swi(d.imm24);
      cpu = lockstep::to_cpu(g_cpu);
      continue;
    }
    if (st == armv4t::ExecStatus::Undefined || st == armv4t::ExecStatus::NotImplemented) {
      ADD_FAILURE() << "interpreter stopped at " << armv4t::disassemble(d);
      break;
    }
    lockstep::from_cpu(cpu, g_cpu);
    lockstep_tick(cycles);
    cpu = lockstep::to_cpu(g_cpu);
  }
  lockstep::from_cpu(cpu, g_cpu);
  EXPECT_EQ(g_cpu.R[15], idle_pc);
  return g_cpu.R[12];
}

}  // namespace gbatests
