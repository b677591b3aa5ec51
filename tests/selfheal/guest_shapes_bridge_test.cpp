// The guest-shape fixtures through the interpreter bridge alone: no cartridge units linked.
#include "selfheal/guest_shapes.h"

namespace {

TEST(GuestShapes, ReachTheirPassWordThroughTheBridge) { guest_shapes::run_every_shape(); }

}  // namespace
