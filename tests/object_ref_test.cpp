/*
 * Checks through reference counts and a weak pointer that adopting, sharing, moving and sinking
 * each leave one reference per holder, and that the object goes with its last holder.
 */
#include "object_ref.hpp"

#include <gtest/gtest.h>
#include <utility>

namespace varnel {
namespace {

// Watches `object` and tells whether it has been finalized.
class Finalized {
public:
  explicit Finalized(GObject* object) : object_(object) {
    // GObject nulls object_ through this address when the object goes, so the watcher adds no
    // reference and cannot be copied.
    g_object_add_weak_pointer(object, reinterpret_cast<gpointer*>(&object_));
  }
  ~Finalized() {
    // A living object would otherwise later write to the destroyed watcher.
    if (object_) {
      g_object_remove_weak_pointer(object_, reinterpret_cast<gpointer*>(&object_));
    }
  }
  Finalized(const Finalized&) = delete;
  Finalized& operator=(const Finalized&) = delete;
  bool operator()() const { return object_ == nullptr; }

private:
  GObject* object_;
};

TEST(ObjectRef, AdoptShareAndMoveEachKeepExactlyTheirReferences) {
  auto* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  const Finalized finalized(object);
  {
    auto adopted = ObjectRef<GObject>::adopt(object); // takes over the reference made above
    EXPECT_EQ(object->ref_count, 1u);
    {
      auto shared = ObjectRef<GObject>::share(object);
      EXPECT_EQ(object->ref_count, 2u);
      ObjectRef<GObject> moved = std::move(shared);
      EXPECT_FALSE(shared);
      EXPECT_EQ(moved.get(), object);
      EXPECT_EQ(object->ref_count, 2u);
      // The new share raises the count to 3, and dropping the old reference returns it to 2.
      moved = ObjectRef<GObject>::share(object); // assigning drops the reference it held
      EXPECT_EQ(object->ref_count, 2u);
    }
    EXPECT_EQ(object->ref_count, 1u);
    EXPECT_FALSE(finalized());
  }
  EXPECT_TRUE(finalized());
}

TEST(ObjectRef, SinkOwnsAFloatingReference) {
  auto* object = G_OBJECT(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
  const Finalized finalized(object);
  ASSERT_TRUE(g_object_is_floating(object));
  {
    // Sinking converts the floating reference into an owned one, so the count stays 1.
    auto sunk = ObjectRef<GObject>::sink(object);
    EXPECT_FALSE(g_object_is_floating(object));
    EXPECT_EQ(object->ref_count, 1u);
  }
  EXPECT_TRUE(finalized());
}

} // namespace
} // namespace varnel
