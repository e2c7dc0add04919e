#include "fake_object.h"

#include <utility>

namespace vexmora {

namespace fake {
namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_over_released{0};

FakeObject* as_fake(_object* object) { return reinterpret_cast<FakeObject*>(object); }

}  // namespace

PyHandle new_fake_object() {
  g_live.fetch_add(1);
  return PyHandle::steal(reinterpret_cast<_object*>(new FakeObject));
}

int64_t live_fake_objects() { return g_live.load(); }

int64_t over_released_fake_objects() { return g_over_released.load(); }

}  // namespace fake

// The tables call these three; with no interpreter here, releasing is immediate from any
// thread, which is what the deferred queue achieves in the module.
void release_or_defer(_object* object) {
  if (object == nullptr) return;
  const int64_t before = fake::as_fake(object)->refs.fetch_sub(1);
  if (before == 1) {
    delete fake::as_fake(object);
    fake::g_live.fetch_sub(1);
  } else if (before <= 0) {
    fake::g_over_released.fetch_add(1);
  }
}

PyHandle PyHandle::clone() const {
  if (object_ != nullptr) fake::as_fake(object_)->refs.fetch_add(1);
  return PyHandle::steal(object_);
}

}  // namespace vexmora
