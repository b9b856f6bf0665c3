// Handles: the classification of a handle variable (live handles only are
// read through), the bad-handle messages, creation over an existing handle
// and release, which leaves unknown pointers alone.
#include "handle_type.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ainv_object_type.hpp"
#include "tvq_object_type.hpp"

namespace tarvex {
namespace {

std::string last_text(const Error_handler& errh) { return errh.count ? errh.message(errh.count).message : ""; }

TEST(HandleType, ClassifiesOnlyLiveHandles) {
  Error_handler errh;
  void* tvq = nullptr;
  void* ainv = nullptr;
  allocate_handle(errh, object_type_tvq, tvq);
  allocate_handle(errh, object_type_ainv, ainv);
  ASSERT_EQ(errh.count, 0);

  Handle* record = nullptr;
  std::int64_t code = 0;
  cptr_to_handle_type(tvq, record, code);
  EXPECT_EQ(code, 111);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->magic, 34252313);
  cptr_to_handle_type(ainv, record, code);
  EXPECT_EQ(code, 222);
  cptr_to_handle_type(nullptr, record, code);
  EXPECT_EQ(code, -888);
  EXPECT_EQ(record, nullptr);

  // A record the registry does not know is never read, even with the right magic.
  Handle lookalike;
  lookalike.object_type = object_type_tvq;
  cptr_to_handle_type(&lookalike, record, code);
  EXPECT_EQ(code, -999);
  EXPECT_EQ(record, nullptr);

  void* stale = tvq;
  deallocate_handle(errh, tvq);
  EXPECT_EQ(tvq, nullptr);
  cptr_to_handle_type(stale, record, code);
  EXPECT_EQ(code, -999);

  deallocate_handle(errh, ainv);
  EXPECT_EQ(errh.count, 0);
}

TEST(HandleType, ResolvesToTheRequestedObjectOrReports) {
  Error_handler errh;
  void* h = nullptr;
  allocate_handle(errh, object_type_ainv, h);
  std::int64_t code = 0;
  Tvq_object* tvq = reinterpret_cast<Tvq_object*>(&code);
  Ainv_object* ainv = nullptr;
  handle_to_object(errh, h, code, &tvq, &ainv, "HND");
  EXPECT_EQ(code, 222);
  EXPECT_EQ(tvq, nullptr);
  EXPECT_NE(ainv, nullptr);
  EXPECT_EQ(errh.count, 0);

  // Asking only for a model-fit object from a pedigree-inverse handle.
  handle_to_object(errh, h, code, &tvq, nullptr, "HND");
  EXPECT_EQ(last_text(errh), "invalid handle for HND, type = 222");

  Error_handler e2;
  handle_to_object(e2, nullptr, code, &tvq, &ainv, "HND  ");
  EXPECT_EQ(last_text(e2), "invalid handle for HND, type = -888");
  EXPECT_EQ(e2.message(1).etype, 999);
  EXPECT_TRUE(e2.terminate);

  Error_handler e3;
  int foreign = 0;
  handle_to_object(e3, &foreign, code, &tvq, &ainv);
  EXPECT_EQ(last_text(e3), "invalid handle, type = -999");
  deallocate_handle(errh, h);
}

TEST(HandleType, CreationReleasesTheOldObjectAndReleaseIgnoresUnknownPointers) {
  const std::int64_t before = live_handle_count();
  Error_handler errh;
  void* h = nullptr;
  allocate_handle(errh, object_type_tvq, h);
  allocate_handle(errh, object_type_ainv, h);
  EXPECT_EQ(live_handle_count(), before + 1);

  // An unknown type creates nothing.
  void* other = nullptr;
  allocate_handle(errh, 333, other);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(last_text(errh), "Unknown handle");

  Error_handler e2;
  int foreign = 0;
  void* p = &foreign;
  deallocate_handle(e2, p);
  EXPECT_EQ(p, &foreign);
  EXPECT_EQ(last_text(e2), "Invalid handle");
  void* null_h = nullptr;
  Error_handler e3;
  deallocate_handle(e3, null_h);
  EXPECT_EQ(e3.count, 0);

  // Creation over a pointer that is not a live handle stops before making anything.
  Error_handler e4;
  allocate_handle(e4, object_type_tvq, p);
  EXPECT_EQ(p, &foreign);
  EXPECT_TRUE(e4.terminate);

  Error_handler e5;
  deallocate_handle(e5, h);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(live_handle_count(), before);
}

// A handle value is a serial that is never given again: a stale copy stays
// refused however many objects are made after it, and not even the address
// of a live record is accepted as a handle (were handles addresses, a new
// record at the address of a released one would take over its stale copies).
TEST(HandleType, StaleCopiesAndRecordAddressesAreRefused) {
  Error_handler errh;
  void* h = nullptr;
  allocate_handle(errh, object_type_ainv, h);
  ASSERT_EQ(errh.count, 0);
  void* const stale = h;
  deallocate_handle(errh, h);

  std::vector<void*> seen{stale};
  for (int round = 0; round < 200; ++round) {
    allocate_handle(errh, round % 2 == 0 ? object_type_ainv : object_type_tvq, h);
    ASSERT_EQ(errh.count, 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), h), 0) << "round " << round;
    seen.push_back(h);

    Handle* record = nullptr;
    std::int64_t code = 0;
    cptr_to_handle_type(stale, record, code);
    EXPECT_EQ(code, -999) << "round " << round;
    EXPECT_EQ(record, nullptr);

    // The live record's own address, forged into a handle variable.
    Handle* live = nullptr;
    cptr_to_handle_type(h, live, code);
    ASSERT_NE(live, nullptr);
    void* forged = live;
    cptr_to_handle_type(forged, record, code);
    EXPECT_EQ(code, -999) << "round " << round;

    deallocate_handle(errh, h);
    ASSERT_EQ(h, nullptr);
  }
  EXPECT_EQ(errh.count, 0);
}

// A claimed handle is busy: a second claim, a release and a replacement are
// refused with the busy message (naming the call that has it), and all of
// them succeed once the claim is given back.
TEST(HandleType, AClaimedHandleIsBusyUntilTheClaimEnds) {
  Error_handler errh;
  void* h = nullptr;
  allocate_handle(errh, object_type_tvq, h);
  ASSERT_EQ(errh.count, 0);
  void* const value = h;
  {
    Handle_claim first;
    std::int64_t code = 0;
    Tvq_object* tvq = nullptr;
    Ainv_object* ainv = nullptr;
    first.resolve(errh, h, "CTVQ_PROCESS", code, &tvq, &ainv, "HND");
    ASSERT_EQ(errh.count, 0);
    ASSERT_NE(tvq, nullptr);

    Error_handler e2;
    Handle_claim second;
    Tvq_object* other = reinterpret_cast<Tvq_object*>(&code);
    second.resolve(e2, h, "CTVQ_OUTPUT_JSON", code, &other, &ainv, "HND");
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(last_text(e2),
              "handle for HND is busy: CTVQ_PROCESS is running on it on this thread (a monitor may not use the "
              "handle of the fit it watches)");
    EXPECT_EQ(e2.message(1).etype, 4);
    EXPECT_TRUE(e2.terminate);

    // From another thread the message says so.
    Error_handler e3;
    std::thread([&] {
      Handle_claim third;
      Tvq_object* t = nullptr;
      std::int64_t c = 0;
      third.resolve(e3, value, "CTVQ_CHECK", c, &t, nullptr, "HND");
    }).join();
    EXPECT_EQ(last_text(e3),
              "handle for HND is busy: CTVQ_PROCESS is running on it on another thread (one handle may be used from "
              "one thread at a time)");

    for (const bool replace : {false, true}) {
      SCOPED_TRACE(replace ? "replace" : "release");
      Error_handler e4;
      bool busy = false;
      if (replace) {
        allocate_handle(e4, object_type_ainv, h, &busy);
      } else {
        deallocate_handle(e4, h, &busy);
      }
      EXPECT_TRUE(busy);
      EXPECT_EQ(h, value);
      EXPECT_NE(last_text(e4).find("handle is busy: CTVQ_PROCESS is running on it"), std::string::npos) << last_text(e4);
    }
    Handle* record = nullptr;
    cptr_to_handle_type(h, record, code);
    EXPECT_EQ(code, 111);
    EXPECT_NE(record, nullptr);
  }
  // The claim is over: the handle serves, and is released, again.
  Error_handler e5;
  {
    Handle_claim again;
    std::int64_t code = 0;
    Tvq_object* tvq = nullptr;
    again.resolve(e5, h, "CTVQ_CHECK", code, &tvq, nullptr, "HND");
    EXPECT_NE(tvq, nullptr);
  }
  bool busy = true;
  deallocate_handle(e5, h, &busy);
  EXPECT_FALSE(busy);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(e5.count, 0);
}

}  // namespace
}  // namespace tarvex
