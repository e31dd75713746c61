// The error and warning reporters: the exact line forms with and without a mount, the empty
// function name, the cut at 1023 characters, whole lines from concurrent reporters, reporting
// with other locks held, and the support address sentences.
#include <gtest/gtest.h>

#include "sk/testctl.h"
#include "sk/vfs.h"

#include "module_test_support.h"
#include "support/kext_globals.h"
#include "ntfs_debug.h"
#include "ntfs_vfsops.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The reporters run between their init and deinit, in a lock group of the test's own; a mount
// of a file system type of the test gives them a device name.
class Reporter : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The type of this name comes from type_, a member built before SetUp runs.
		mp_ = sk::fake_mount("dbgreportfs");
		ASSERT_NE(nullptr, mp_);
		// The reporters print this string after "device", so the expected lines below depend on
		// it.
		kern_strlcpy(vfs_statfs(mp_)->f_mntfromname, "/dev/disk7s1",
				sizeof(vfs_statfs(mp_)->f_mntfromname));
		// The tests compare the whole log, so anything logged while mounting has to go first.
		sk::log_clear();
	}
	void TearDown() override { sk::fake_unmount(mp_); }

	// Declaration order matters: type_ is destroyed before globals_, and both outlive the mount,
	// which TearDown has already released.
	kt::KextGlobals globals_{"com.tevrin.filesystems.ntfs.debug"};
	module_test::ScopedType type_{"dbgreportfs"};
	mount_t mp_ = nullptr;
};

// Calls the functions behind the macros directly, so that a case can pass a null or empty function
// name. The text goes through "%s", so a percent sign in it would not be read as a format.
void report(bool error, const char *function, mount_t mp, const char *text)
{
	if (error)
		__ntfs_error(function, mp, "%s", text);
	else
		__ntfs_warning(function, mp, "%s", text);
}

TEST_F(Reporter, LineForms)
{
	struct Case {
		bool error;
		bool with_mount;
		const char *function;
		const char *expected;
	} cases[] = {
		{true, true, "ntfs_mft_record_map", "NTFS-fs error (device /dev/disk7s1, pid 321): "
				"ntfs_mft_record_map(): Bad record.  Run chkdsk."},
		{false, true, "ntfs_mft_record_map", "NTFS-fs warning (device /dev/disk7s1, pid 321): "
				"ntfs_mft_record_map(): Bad record.  Run chkdsk."},
		{true, false, "ntfs_lookup", "NTFS-fs error (pid 321): ntfs_lookup(): Bad record.  "
				"Run chkdsk."},
		{false, false, "ntfs_lookup", "NTFS-fs warning (pid 321): ntfs_lookup(): Bad record.  "
				"Run chkdsk."},
		{true, false, nullptr, "NTFS-fs error (pid 321): (): Bad record.  Run chkdsk."},
		{false, true, nullptr, "NTFS-fs warning (device /dev/disk7s1, pid 321): (): Bad "
				"record.  Run chkdsk."},
		{true, true, "", "NTFS-fs error (device /dev/disk7s1, pid 321): (): Bad record.  Run "
				"chkdsk."},
		{false, false, "", "NTFS-fs warning (pid 321): (): Bad record.  Run chkdsk."},
	};
	// The third number is the pid in the expected lines; tests without such a user expect pid 0.
	sk::as_user user(501, 20, 321);
	for (const Case &c : cases) {
		sk::log_clear();
		report(c.error, c.function, c.with_mount ? mp_ : nullptr, "Bad record.  Run chkdsk.");
		EXPECT_EQ(std::vector<std::string>{c.expected}, sk::log_lines())
				<< "function " << (c.function ? c.function : "(null)");
	}
}

TEST_F(Reporter, MacrosPassTheCallersNameAndFormatArguments)
{
	ntfs_error(nullptr, "Failed to map record 0x%llx (error %d, %s).", 0x1dULL, 5, "EIO");
	ntfs_warning(mp_, "%u of %u.", 3u, 4u);
	// Taken in the same function body as the two macro calls, because a helper or lambda would
	// have a different name.
	std::string fn = __FUNCTION__;
	EXPECT_EQ((std::vector<std::string>{
			"NTFS-fs error (pid 0): " + fn + "(): Failed to map record 0x1d (error 5, EIO).",
			"NTFS-fs warning (device /dev/disk7s1, pid 0): " + fn + "(): 3 of 4.",
		}),
		sk::log_lines());
}

TEST_F(Reporter, LongMessagesAreCutAt1023Characters)
{
	const std::string prefix = "NTFS-fs error (pid 0): f(): ";
	// The limit counts the message alone: at 1024 characters one is dropped, and the line is still
	// the 28-character prefix plus 1023.
	struct Case {
		size_t len;
		size_t shown;
	} cases[] = {{1022, 1022}, {1023, 1023}, {1024, 1023}, {5000, 1023}};
	for (const Case &c : cases) {
		// A repeating alphabet rather than one letter, so text that is shifted or has a piece
		// missing fails as well as a wrong length.
		std::string text;
		for (size_t i = 0; i < c.len; i++)
			text += (char)('a' + i % 26);
		sk::log_clear();
		__ntfs_error("f", nullptr, "%s", text.c_str());
		EXPECT_EQ(std::vector<std::string>{prefix + text.substr(0, c.shown)}, sk::log_lines())
				<< c.len << " characters";
	}
}

TEST_F(Reporter, ConcurrentReportsMakeWholeLines)
{
	constexpr int kPerThread = 300;
	// With the space and number a message has at most 704 characters, below the cut, so each line
	// must arrive complete.
	const std::string a(700, 'A'), b(700, 'B');
	std::thread t1([&] {
		for (int i = 0; i < kPerThread; i++)
			__ntfs_error("one", mp_, "%s %d", a.c_str(), i);
	});
	std::thread t2([&] {
		for (int i = 0; i < kPerThread; i++)
			__ntfs_warning("two", nullptr, "%s %d", b.c_str(), i);
	});
	t1.join();
	t2.join();
	std::set<std::string> expected;
	for (int i = 0; i < kPerThread; i++) {
		expected.insert("NTFS-fs error (device /dev/disk7s1, pid 0): one(): " + a + " " +
				std::to_string(i));
		expected.insert("NTFS-fs warning (pid 0): two(): " + b + " " + std::to_string(i));
	}
	// The three checks complement each other: the count finds extra or lost lines, the lookup
	// finds mixed ones, and the set comparison finds a line replaced by a duplicate of another.
	std::vector<std::string> lines = sk::log_lines();
	EXPECT_EQ(2u * kPerThread, lines.size());
	for (const std::string &l : lines)
		EXPECT_EQ(1u, expected.count(l)) << "mixed or broken line: " << l.substr(0, 80);
	EXPECT_EQ(expected, std::set<std::string>(lines.begin(), lines.end()));
}

TEST_F(Reporter, ReportsWithOtherLocksHeldAndLeavesNoneHeld)
{
	lck_spin_t spin;
	lck_mtx_t mtx;
	lck_spin_init(&spin, ntfs_lock_grp, ntfs_lock_attr);
	lck_mtx_init(&mtx, ntfs_lock_grp, ntfs_lock_attr);
	lck_mtx_lock(&mtx);
	lck_spin_lock(&spin);
	// The argument is evaluated before the reporter is entered, so 2 means just the mutex and the
	// spin lock taken here.
	__ntfs_warning("inner", mp_, "held %u", sk::locks_held());
	lck_spin_unlock(&spin);
	lck_mtx_unlock(&mtx);
	// Both locks are released by now, so a lock the reporter had kept would show up as a nonzero
	// count.
	EXPECT_EQ(0u, sk::locks_held());
	EXPECT_EQ(std::vector<std::string>{"NTFS-fs warning (device /dev/disk7s1, pid 0): inner(): "
				"held 2"},
			sk::log_lines());
	lck_spin_destroy(&spin, ntfs_lock_grp);
	lck_mtx_destroy(&mtx, ntfs_lock_grp);
}

TEST(ReporterStrings, SupportAddressSentences)
{
	const std::string addr = ntfs_dev_email;
	EXPECT_NE(std::string::npos, addr.find('@'));
	EXPECT_EQ("Please email " + addr + " and say that you saw this message.  Thank you.",
			std::string(ntfs_please_email));
}

} // namespace
