// Spin reader/writer lock: who may hold it together, waiting, counters that
// never go below 0, and exclusion under load.
#include "common_functions/spin_rwlock.h"

#include "containers_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(SpinRwlockTest, ZeroFilledLockIsFreeAndUnlocksAreAbsorbed)
{
	spin_rwlock lock{};
	spin_rwlock_read_unlock(&lock);
	spin_rwlock_write_unlock(&lock);
	EXPECT_EQ(lock.readers, 0);
	EXPECT_EQ(lock.writers, 0);
	EXPECT_EQ(spin_rwlock_read_lock(&lock), 1);
	EXPECT_EQ(spin_rwlock_read_lock(&lock), 2);
	spin_rwlock_init(&lock);
	EXPECT_EQ(lock.readers, 0);
	EXPECT_EQ(lock.lock_word, 0);
}

TEST(SpinRwlockTest, TryFormsFollowTheAdmissionRules)
{
	spin_rwlock lock;
	spin_rwlock_init(&lock);

	// A reader is held: readers share, every writer form is refused.
	ASSERT_EQ(spin_rwlock_try_read_lock(&lock), 1);
	EXPECT_EQ(spin_rwlock_try_read_lock(&lock), 1);
	EXPECT_EQ(spin_rwlock_try_write_lock(&lock), 0);
	EXPECT_EQ(spin_rwlock_try_write_lock_readers_only(&lock), 0);
	spin_rwlock_read_unlock(&lock);
	spin_rwlock_read_unlock(&lock);

	// A full writer is held: readers and full writers are refused, while a
	// readers-only writer may join it.
	ASSERT_EQ(spin_rwlock_write_lock(&lock), 1);
	EXPECT_EQ(spin_rwlock_try_read_lock(&lock), 0);
	EXPECT_EQ(spin_rwlock_try_write_lock(&lock), 0);
	EXPECT_EQ(spin_rwlock_try_write_lock_readers_only(&lock), 1);
	EXPECT_EQ(spin_rwlock_get_writers(&lock), 2);
	spin_rwlock_write_unlock(&lock);
	spin_rwlock_write_unlock(&lock);
	EXPECT_EQ(spin_rwlock_get_writers(&lock), 0);
}

TEST(SpinRwlockTest, WriterWaitsUntilTheLastReaderLeaves)
{
	spin_rwlock lock;
	spin_rwlock_init(&lock);
	spin_rwlock_read_lock(&lock);
	std::atomic<bool> reader_left{false}, writer_in{false};
	std::thread writer([&] {
		spin_rwlock_write_lock(&lock);
		EXPECT_TRUE(reader_left.load());
		writer_in = true;
		spin_rwlock_write_unlock(&lock);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_FALSE(writer_in.load());
	reader_left = true;
	spin_rwlock_read_unlock(&lock);
	writer.join();
	EXPECT_TRUE(writer_in.load());
}

TEST(SpinRwlockTest, TwoReadersOnlyWritersHoldTheLockTogether)
{
	spin_rwlock lock;
	spin_rwlock_init(&lock);
	std::atomic<int> inside{0};
	auto holder = [&] {
		spin_rwlock_write_lock_readers_only(&lock);
		inside++;
		// each waits for the other while holding the lock
		EXPECT_TRUE(eventually([&] { return inside.load() == 2; }));
		spin_rwlock_write_unlock(&lock);
	};
	std::thread a(holder), b(holder);
	a.join();
	b.join();
	EXPECT_EQ(lock.writers, 0);
}

TEST(SpinRwlockTest, WritersExcludeEachOtherAndReadersUnderLoad)
{
	spin_rwlock lock;
	spin_rwlock_init(&lock);
	long counter = 0; // plain: the lock alone guards it (ThreadSanitizer checks)
	long seen_odd = 0;
	std::vector<std::thread> threads;
	for (int w = 0; w < 3; w++)
		threads.emplace_back([&] {
			for (int i = 0; i < 200; i++) {
				spin_rwlock_write_lock(&lock);
				counter++;
				counter++;
				spin_rwlock_write_unlock(&lock);
			}
		});
	std::atomic<long> odd{0};
	for (int r = 0; r < 3; r++)
		threads.emplace_back([&] {
			for (int i = 0; i < 200; i++) {
				spin_rwlock_read_lock(&lock);
				if (counter % 2)
					odd++;
				spin_rwlock_read_unlock(&lock);
			}
		});
	for (auto &t : threads)
		t.join();
	seen_odd = odd.load();
	EXPECT_EQ(counter, 3 * 200 * 2);
	EXPECT_EQ(seen_odd, 0);
}

} // namespace
