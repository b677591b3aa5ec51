#include "selfheal/overlay_source_writer.h"

#include <cstdio>

#include "armv4t/codegen/arm_codegen.h"
#include "runtime/overlay_abi.h"
#include "selfheal/finder/function_finder.h"

namespace tessel {

static_assert(kOverlayAbiVersion == GBA_OVERLAY_ABI_VERSION, "one overlay ABI version");

std::string overlay_write_source(uint32_t pc, bool thumb, const uint8_t* image, uint64_t image_length,
                                 uint32_t image_base, uint32_t* end, std::vector<CodeRange>* ranges) {
  FunctionFinder finder(image, image_length, image_base);
  finder.add_discovery_entry(DiscoveryEntry{pc, static_cast<uint8_t>(thumb ? 1 : 0), false});
  finder.run();
  const FunctionRecord* record = nullptr;
  for (const FunctionRecord& r : finder.records()) {
    if (r.entry == pc && (r.mode == 1) == thumb) {
      record = &r;
      break;
    }
  }
  if (record == nullptr) return {};
  if (end != nullptr) *end = record->end;

  armv4t::OverlayFunctionSpec spec;
  spec.entry = record->entry;
  spec.end = record->end;
  spec.thumb = thumb;
  for (const CodeRange& r : record->ranges) spec.ranges.emplace_back(r.start, r.end);
  spec.resume_points = record->resume_points;
  if (ranges != nullptr) {
    ranges->clear();
    for (const auto& r : armv4t::overlay_ranges(spec)) ranges->push_back({r.first, r.second});
  }
  armv4t::CodegenContext ctx;
  ctx.image = armv4t::CodeImage{image, image_length, image_base};
  const std::string body = armv4t::emit_overlay_body(ctx, spec);

  char line[160];
  std::string text = "// AUTO-GENERATED Stage-2 self-heal overlay. Do not edit.\n";
  std::snprintf(line, sizeof line, "// function 0x%08X mode=%s end=0x%08X\n", pc, thumb ? "thumb" : "arm",
                record->end);
  text += line;
  text += "#include \"overlay_runtime_arm.h\"\n\n";
  text +=
      "#ifdef _WIN32\n#define OVL_DLLEXPORT __declspec(dllexport)\n#else\n"
      "#define OVL_DLLEXPORT __attribute__((visibility(\"default\")))\n#endif\n"
      "#ifdef __cplusplus\n#define OVL_EXPORT extern \"C\" OVL_DLLEXPORT\n#else\n#define OVL_EXPORT OVL_DLLEXPORT\n"
      "#endif\n\n";
  text += "const GbaOverlayCallbacks* g_ovl = 0;\n";
  std::snprintf(line, sizeof line, "OVL_EXPORT uint32_t overlay_abi(void) { return %uu; }\n", kOverlayAbiVersion);
  text += line;
  text += "OVL_EXPORT void overlay_init(const GbaOverlayCallbacks* cb) { g_ovl = cb; }\n\n";
  std::snprintf(line, sizeof line, "OVL_EXPORT void func_%08X(void) {\n", pc);
  text += line;
  text += body;
  text += "}\n";
  return text;
}

}  // namespace tessel
