// The extension loader: start and stop are called, load tags, retains that block unloading, a
// failed start leaving nothing loaded, a failed stop leaving the extension working, and the
// invalid load tag refused as an invalid argument.
#include "kern_testing.h"
#include "sk/kextload.h"

#include <string>
#include <vector>

namespace {

using kt_kern::KernTest;

// What a test extension's routines saw and what they answer.
struct script {
  int starts = 0, stops = 0;
  kern_return_t start_result = KERN_SUCCESS, stop_result = KERN_SUCCESS;
  OSKextLoadTag tag_seen_in_start = 0, tag_seen_in_stop = 0;
  uint32_t id_in_start = 0;
  void *data_in_start = reinterpret_cast<void *>(1);
  bool retain_in_start = false;
  OSReturn retain_in_stop = kOSReturnSuccess;
};
script *cur = nullptr;

kern_return_t test_start(kmod_info_t *ki, void *data) {
  cur->starts++;
  cur->tag_seen_in_start = OSKextGetCurrentLoadTag();
  cur->id_in_start = ki->id;
  cur->data_in_start = data;
  if (cur->retain_in_start) {
    EXPECT_EQ(OSKextRetainKextWithLoadTag(ki->id), kOSReturnSuccess);
  }
  return cur->start_result;
}

kern_return_t test_stop(kmod_info_t *ki, void *) {
  cur->stops++;
  cur->tag_seen_in_stop = OSKextGetCurrentLoadTag();
  cur->retain_in_stop = OSKextRetainKextWithLoadTag(ki->id);
  return cur->stop_result;
}

class KextLoaderTest : public KernTest {
protected:
  void SetUp() override {
    KernTest::SetUp();
    cur = &s;
    base_count = sk_kext_loaded_count();
  }
  void TearDown() override {
    for (kmod_info_t *k : {&a, &b})
      if (k->id != 0) {
        while (sk_kext_retain_count(k->id) > 0) OSKextReleaseKextWithLoadTag(k->id);
        s.stop_result = KERN_SUCCESS;
        sk_kext_unload(k->id);
      }
    EXPECT_EQ(sk_kext_loaded_count(), base_count);
    cur = nullptr;
    KernTest::TearDown();
  }
  script s;
  int base_count = 0;
  kmod_info_t a = KMOD_INFO_INIT("com.example.loadertest.a", "1.0", test_start, test_stop);
  kmod_info_t b = KMOD_INFO_INIT("com.example.loadertest.b", "2.5", test_start, test_stop);
};

TEST_F(KextLoaderTest, LoadStartsAndUnloadStops) {
  ASSERT_EQ(sk_kext_load(&a), kOSReturnSuccess);
  const OSKextLoadTag tag = a.id;
  EXPECT_NE(tag, 0u);
  EXPECT_NE(tag, kOSKextInvalidLoadTag);
  EXPECT_EQ(s.starts, 1);
  EXPECT_EQ(s.id_in_start, tag); // the tag is assigned before start runs
  EXPECT_EQ(s.tag_seen_in_start, tag);
  EXPECT_EQ(s.data_in_start, nullptr);
  EXPECT_EQ(sk_kext_find("com.example.loadertest.a"), tag);
  EXPECT_EQ(sk_kext_retain_count(tag), 0);
  EXPECT_EQ(sk_kext_loaded_count(), base_count + 1);
  EXPECT_EQ(OSKextGetCurrentLoadTag(), tag);

  ASSERT_EQ(sk_kext_load(&b), kOSReturnSuccess);
  EXPECT_NE(b.id, tag);
  EXPECT_EQ(OSKextGetCurrentLoadTag(), b.id); // the most recent one

  EXPECT_EQ(sk_kext_unload(tag), kOSReturnSuccess);
  EXPECT_EQ(s.stops, 1);
  EXPECT_EQ(s.tag_seen_in_stop, tag);
  EXPECT_EQ(a.id, 0u);
  EXPECT_EQ(sk_kext_find("com.example.loadertest.a"), kOSKextInvalidLoadTag);
  EXPECT_EQ(sk_kext_unload(tag), kOSKextReturnNotFound);
  EXPECT_EQ(OSKextRetainKextWithLoadTag(tag), kOSKextReturnNotFound);

  // Loading again gives a new tag: an old tag never names a later load.
  ASSERT_EQ(sk_kext_load(&a), kOSReturnSuccess);
  EXPECT_NE(a.id, tag);
  EXPECT_EQ(s.starts, 3);
}

TEST_F(KextLoaderTest, RetainBlocksUnload) {
  ASSERT_EQ(sk_kext_load(&a), kOSReturnSuccess);
  ASSERT_EQ(OSKextRetainKextWithLoadTag(a.id), kOSReturnSuccess);
  ASSERT_EQ(OSKextRetainKextWithLoadTag(a.id), kOSReturnSuccess);
  EXPECT_EQ(sk_kext_retain_count(a.id), 2);
  EXPECT_EQ(sk_kext_unload(a.id), kOSKextReturnInUse);
  EXPECT_EQ(s.stops, 0) << "stop must not run while a retain is held";
  EXPECT_EQ(OSKextReleaseKextWithLoadTag(a.id), kOSReturnSuccess);
  EXPECT_EQ(sk_kext_unload(a.id), kOSKextReturnInUse);
  EXPECT_EQ(OSKextReleaseKextWithLoadTag(a.id), kOSReturnSuccess);
  EXPECT_EQ(s.stops, 0);
  EXPECT_EQ(sk_kext_unload(a.id), kOSReturnSuccess);
  EXPECT_EQ(s.stops, 1);
}

TEST_F(KextLoaderTest, UnbalancedReleaseIsRefusedAndLogged) {
  ASSERT_EQ(sk_kext_load(&a), kOSReturnSuccess);
  EXPECT_EQ(OSKextReleaseKextWithLoadTag(a.id), kOSKextReturnInvalidArgument);
  EXPECT_TRUE(sk::log_contains("holds no retain"));
  EXPECT_EQ(sk_kext_retain_count(a.id), 0);
  EXPECT_EQ(OSKextReleaseKextWithLoadTag(0x7fffffff), kOSKextReturnNotFound);
}

TEST_F(KextLoaderTest, FailedStartLeavesNothingLoaded) {
  s.start_result = KERN_FAILURE;
  EXPECT_EQ(sk_kext_load(&a), kOSKextReturnStartStopError);
  EXPECT_EQ(s.starts, 1);
  EXPECT_EQ(s.stops, 0) << "a refused start is not followed by stop";
  EXPECT_EQ(a.id, 0u);
  EXPECT_EQ(sk_kext_find("com.example.loadertest.a"), kOSKextInvalidLoadTag);
  EXPECT_EQ(sk_kext_loaded_count(), base_count);
  EXPECT_EQ(OSKextRetainKextWithLoadTag(s.id_in_start), kOSKextReturnNotFound);
  EXPECT_EQ(OSKextGetCurrentLoadTag(), kOSKextInvalidLoadTag);

  // A retain the failed start took does not keep it loaded either.
  s.retain_in_start = true;
  EXPECT_EQ(sk_kext_load(&a), kOSKextReturnStartStopError);
  EXPECT_EQ(sk_kext_loaded_count(), base_count);

  // Once start succeeds the same record loads, with a retain taken from start itself.
  s.start_result = KERN_SUCCESS;
  ASSERT_EQ(sk_kext_load(&a), kOSReturnSuccess);
  EXPECT_EQ(sk_kext_retain_count(a.id), 1);
  EXPECT_EQ(sk_kext_unload(a.id), kOSKextReturnInUse);
}

TEST_F(KextLoaderTest, FailedStopKeepsItLoadedAndWorking) {
  ASSERT_EQ(sk_kext_load(&a), kOSReturnSuccess);
  s.stop_result = KERN_FAILURE;
  EXPECT_EQ(sk_kext_unload(a.id), kOSKextReturnStartStopError);
  EXPECT_EQ(s.stops, 1);
  EXPECT_EQ(s.retain_in_stop, kOSKextReturnStopping) << "no retain while stop runs";
  EXPECT_NE(a.id, 0u);
  EXPECT_EQ(sk_kext_find("com.example.loadertest.a"), a.id);
  EXPECT_EQ(OSKextRetainKextWithLoadTag(a.id), kOSReturnSuccess);
  EXPECT_EQ(OSKextReleaseKextWithLoadTag(a.id), kOSReturnSuccess);
  s.stop_result = KERN_SUCCESS;
  EXPECT_EQ(sk_kext_unload(a.id), kOSReturnSuccess);
  EXPECT_EQ(a.id, 0u);
}

TEST_F(KextLoaderTest, SameIdentifierLoadedTwice) {
  ASSERT_EQ(sk_kext_load(&a), kOSReturnSuccess);
  kmod_info_t again = KMOD_INFO_INIT("com.example.loadertest.a", "1.0", test_start, test_stop);
  EXPECT_EQ(sk_kext_load(&again), kOSReturnSuccess);
  EXPECT_EQ(again.id, a.id);
  EXPECT_EQ(s.starts, 1) << "an extension already loaded is not started again";
  EXPECT_EQ(sk_kext_load(&a), kOSReturnSuccess);
  EXPECT_EQ(s.starts, 1);
  kmod_info_t other = KMOD_INFO_INIT("com.example.loadertest.a", "1.1", test_start, test_stop);
  EXPECT_EQ(sk_kext_load(&other), kOSKextReturnLoadedVersionDiffers);
  EXPECT_EQ(other.id, 0u);
  EXPECT_EQ(sk_kext_loaded_count(), base_count + 1);
}

TEST_F(KextLoaderTest, MalformedRecordsAreRefused) {
  kmod_info_t bad_version = KMOD_INFO_INIT("com.example.x", "1", test_start, test_stop);
  bad_version.info_version = 2;
  kmod_info_t no_name = KMOD_INFO_INIT("", "1", test_start, test_stop);
  kmod_info_t no_vers = KMOD_INFO_INIT("com.example.x", "", test_start, test_stop);
  kmod_info_t unterminated = KMOD_INFO_INIT("com.example.x", "1", test_start, test_stop);
  memset(unterminated.name, 'x', sizeof unterminated.name);
  for (kmod_info_t *k : {&bad_version, &no_name, &no_vers, &unterminated}) {
    EXPECT_EQ(sk_kext_load(k), kOSKextReturnInvalidArgument);
    EXPECT_EQ(k->id, 0u);
  }
  EXPECT_EQ(sk_kext_load(nullptr), kOSKextReturnInvalidArgument);
  EXPECT_EQ(s.starts, 0);
  // Records without routines load and unload with nothing to call.
  kmod_info_t bare = KMOD_INFO_INIT("com.example.loadertest.bare", "1", nullptr, nullptr);
  ASSERT_EQ(sk_kext_load(&bare), kOSReturnSuccess);
  EXPECT_EQ(sk_kext_unload(bare.id), kOSReturnSuccess);
}

TEST_F(KextLoaderTest, InvalidLoadTagIsAnInvalidArgument) {
  // What an extension gets when it asks for its own tag while nothing is loaded: the retain and
  // release calls refuse it as an invalid argument, not as an unknown extension, and an
  // unbalanced-release line is not logged for it.
  EXPECT_EQ(OSKextRetainKextWithLoadTag(kOSKextInvalidLoadTag), kOSKextReturnInvalidArgument);
  EXPECT_EQ(OSKextReleaseKextWithLoadTag(kOSKextInvalidLoadTag), kOSKextReturnInvalidArgument);
  EXPECT_FALSE(sk::log_contains("holds no retain"));
  // An unknown but valid tag is still "not found".
  EXPECT_EQ(OSKextRetainKextWithLoadTag(0x7ffffff0u), kOSKextReturnNotFound);
  EXPECT_EQ(OSKextReleaseKextWithLoadTag(0x7ffffff0u), kOSKextReturnNotFound);
}

} // namespace
