/* The sdbm engine on its own: the two files, splits, limits, iteration,
 * and what the files hold after a crash, a full disk or a short write at
 * any point of a run of stores and deletes. */
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "../../ext/SimpleTie/sdbm.h"

namespace {

// The datum borrows the string's bytes, so the string must outlive its use. A temporary such as
// the one in D("k") lasts to the end of the full expression, which covers the engine call it is
// passed to.
datum D(const std::string& s) { return {s.data(), (int32_t)s.size()}; }

std::string S(datum d) { return d.dptr ? std::string(d.dptr, (size_t)d.dsize) : "<none>"; }

// Gives -1 for a file that does not exist, which differs from the 0 of an empty one.
off_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Each test works in its own temporary directory on a database whose two files are name.dir and
// name.pag. The helpers wrap the engine calls in strings, and expect_holds compares a database
// with a std::map that the test keeps in step. Tests open and close their handles themselves.
class SdbmEngine : public ::testing::Test {
protected:
    std::string dir, name;
    void SetUp() override {
        char tmpl[] = "/tmp/vk_sdbm_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        name = dir + "/db";
    }
    void TearDown() override {
        // rmdir needs an empty directory, so both files go first; unlink on one that was not made
        // merely fails.
        unlink((name + ".dir").c_str());
        unlink((name + ".pag").c_str());
        rmdir(dir.c_str());
    }
    // The default flags create a missing database but do not truncate, so a second open_db() finds
    // the data of the first.
    sdbm_handle* open_db(int flags = O_RDWR | O_CREAT) {
        return sdbm_open(name.c_str(), flags, 0644);
    }
    static int put(sdbm_handle* db, const std::string& k, const std::string& v,
                   int flags = SDBM_REPLACE) {
        return sdbm_store(db, D(k), D(v), flags);
    }
    static std::string get(sdbm_handle* db, const std::string& k) {
        return S(sdbm_fetch(db, D(k)));
    }
    /* Every key the iteration gives, with how often it came. */
    static std::map<std::string, int> keys_of(sdbm_handle* db) {
        std::map<std::string, int> seen;
        // Counting the visits, instead of collecting a set, lets a key that comes twice show up.
        for (datum k = sdbm_firstkey(db); k.dptr; k = sdbm_nextkey(db))
            seen[S(k)]++;
        return seen;
    }
    /* The database holds exactly the model: by lookup and by iteration,
     * each key once. */
    static void expect_holds(sdbm_handle* db, const std::map<std::string, std::string>& model) {
        // A failing ASSERT leaves only this helper, so callers that must stop wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        for (const auto& [k, v] : model)
            ASSERT_EQ(get(db, k), v) << "key " << k;
        // The lookups above show that nothing is missing; equal sizes, one visit per key and
        // membership in the model show that nothing is extra.
        const auto seen = keys_of(db);
        ASSERT_EQ(seen.size(), model.size());
        for (const auto& [k, n] : seen) {
            ASSERT_EQ(n, 1) << "key " << k << " came " << n << " times";
            ASSERT_TRUE(model.count(k)) << "extra key " << k;
        }
    }
};

TEST_F(SdbmEngine, ANewDatabaseUsesPageZeroUntilItsFirstSplit) {
    sdbm_handle* db = open_db();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(put(db, "k", "v"), 0);
    EXPECT_EQ(file_size(name + ".pag"), SDBM_PAGE_SIZE);
    EXPECT_EQ(file_size(name + ".dir"), 0);
    int i = 0;
    // Adds pairs until the directory file grows. "k" and "v" leave 1016 of the 1024 bytes, and
    // each 104-byte pair takes 108 with its two offsets, so nine fit and the store of key9 has to
    // split.
    while (file_size(name + ".dir") == 0)
        ASSERT_EQ(put(db, "key" + std::to_string(i++), std::string(100, 'x')), 0);
    sdbm_close(db);
    EXPECT_EQ(file_size(name + ".dir"), SDBM_DIR_BLOCK);
    FILE* f = fopen((name + ".dir").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), 1);   /* bit 0: the root page was split */
    fclose(f);
    db = open_db(O_RDONLY);
    EXPECT_EQ(get(db, "k"), "v");
    // i counts the stores in the loop, and the first pair "k" makes one more.
    EXPECT_EQ(keys_of(db).size(), (size_t)i + 1);
    sdbm_close(db);
}

TEST_F(SdbmEngine, APairOf1008BytesIsStoredAndOf1009Refused) {
    sdbm_handle* db = open_db();
    ASSERT_EQ(put(db, "k", std::string(1007, 'v')), 0);
    // The file sizes and the old pair are compared after the refusal, to show that the oversized
    // store changed nothing on disk.
    const off_t pag = file_size(name + ".pag");
    errno = 0;
    EXPECT_EQ(put(db, "j", std::string(1008, 'v')), -1);
    EXPECT_EQ(errno, EINVAL);
    // A pair that is too large is a caller's error: it sets errno but not the handle's I/O error
    // flag.
    EXPECT_EQ(sdbm_error(db), 0);
    EXPECT_EQ(file_size(name + ".pag"), pag);
    EXPECT_EQ(file_size(name + ".dir"), 0);
    EXPECT_EQ(get(db, "k").size(), 1007u);
    EXPECT_EQ(get(db, "j"), "<none>");
    sdbm_close(db);
}

TEST_F(SdbmEngine, InsertKeepsAnExistingValueAndReplaceMovesTheKeyLast) {
    sdbm_handle* db = open_db();
    put(db, "a", "1");
    put(db, "b", "2");
    put(db, "c", "3");
    // With SDBM_INSERT an existing key gives 1, which is neither success (0) nor failure (-1), and
    // its value stays.
    EXPECT_EQ(put(db, "a", "new", SDBM_INSERT), 1);
    EXPECT_EQ(get(db, "a"), "1");
    EXPECT_EQ(put(db, "d", "4", SDBM_INSERT), 0);
    EXPECT_EQ(S(sdbm_firstkey(db)), "a");
    EXPECT_EQ(put(db, "a", "11"), 0);
    std::vector<std::string> order;
    for (datum k = sdbm_firstkey(db); k.dptr; k = sdbm_nextkey(db))
        order.push_back(S(k));
    // A replaced pair is not overwritten where it lies: a, b, c, d becomes b, c, d, a, as after a
    // delete followed by a new store.
    EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "d", "a"}));
    EXPECT_EQ(get(db, "a"), "11");
    sdbm_close(db);
}

TEST_F(SdbmEngine, ErrorsAndTheIoErrorFlag) {
    sdbm_handle* db = open_db();
    put(db, "k", "v");
    // A missing key makes delete return -1 without raising the I/O flag, so the return value alone
    // does not tell a disk error.
    EXPECT_EQ(sdbm_delete(db, D("missing")), -1);
    EXPECT_EQ(sdbm_error(db), 0);
    EXPECT_EQ(sdbm_exists(db, D("k")), 1);
    EXPECT_EQ(sdbm_exists(db, D("missing")), 0);
    errno = 0;
    // A null key is refused with EINVAL, as distinct from a key that is merely absent.
    EXPECT_EQ(sdbm_fetch(db, {nullptr, 0}).dptr, nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sdbm_store(db, {"k", -1}, D("v"), SDBM_REPLACE), -1);
    EXPECT_EQ(sdbm_error(db), 0);
    /* Running an iteration to its end sets the flag. */
    EXPECT_EQ(S(sdbm_firstkey(db)), "k");
    // The database holds one key, so the second step already is the end.
    EXPECT_EQ(sdbm_nextkey(db).dptr, nullptr);
    EXPECT_EQ(sdbm_error(db), SDBM_IOERR);
    // sdbm_clearerr returns the flags that remain, here none; on a read-only handle SDBM_RDONLY is
    // left, as OpenModes checks.
    EXPECT_EQ(sdbm_clearerr(db), 0);
    EXPECT_EQ(sdbm_error(db), 0);
    EXPECT_EQ(sdbm_delete(db, D("k")), 0);
    EXPECT_EQ(get(db, "k"), "<none>");
    sdbm_close(db);
    errno = 0;
    sdbm_close(nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SdbmEngine, OpenModes) {
    errno = 0;
    // Without O_CREAT a missing database is an error, and the handle is null.
    EXPECT_EQ(open_db(O_RDWR), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(sdbm_open("", O_RDWR, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    sdbm_handle* db = open_db();
    put(db, "k", "v");
    sdbm_close(db);
    db = open_db(O_WRONLY);   /* opened read-write: a store must read its page */
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(get(db, "k"), "v");
    EXPECT_EQ(put(db, "k2", "v2"), 0);
    sdbm_close(db);
    db = open_db(O_RDONLY);
    EXPECT_EQ(sdbm_clearerr(db), SDBM_RDONLY);
    errno = 0;
    // Stores and deletes on a read-only handle fail with EPERM, and the data stays readable.
    EXPECT_EQ(put(db, "k", "x"), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(sdbm_delete(db, D("k")), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(get(db, "k2"), "v2");
    sdbm_close(db);
}

TEST_F(SdbmEngine, KeysAlikeInTheirLowBitsExhaustTheSplits) {
    /* Keys whose hashes share their ten low bits stay together through
     * ten splits, so the fifth 200-byte pair never finds room. */
    std::vector<std::string> keys;
    // About one key in 1024 has ten zero low bits if the hash spreads evenly, so finding five
    // takes some thousands of tries.
    for (int i = 0; keys.size() < 5; i++) {
        const std::string k = "k" + std::to_string(i);
        if ((sdbm_hash(k.data(), (int32_t)k.size()) & 0x3FF) == 0)
            keys.push_back(k);
    }
    sdbm_handle* db = open_db();
    // Four pairs fit on one page: with a 5-byte key each takes 205 bytes and 4 for offsets, 836 in
    // all beside the 2-byte count. A fifth would bring the page to 1047 bytes, over 1024.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(put(db, keys[i], std::string(200, 'v')), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(put(db, keys[4], std::string(200, 'v')), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sdbm: cannot insert after SPLTMAX attempts.\n");
    EXPECT_EQ(sdbm_error(db), SDBM_IOERR);
    sdbm_close(db);
    // A new handle has to read the files, so this shows that the failed store and its splits lost
    // none of the four pairs on disk.
    db = open_db();
    std::map<std::string, std::string> model;
    for (int i = 0; i < 4; i++)
        model[keys[i]] = std::string(200, 'v');
    expect_holds(db, model);
    sdbm_close(db);
}

TEST_F(SdbmEngine, FetchingEachReturnedKeyDoesNotDisturbTheIteration) {
    sdbm_handle* db = open_db();
    std::map<std::string, std::string> model;
    for (int i = 0; i < 300; i++) {
        const std::string k = "key" + std::to_string(i);
        // Lengths run from 0 to 89, so some values are empty and the 300 pairs spread over several
        // pages.
        model[k] = std::string((size_t)(i % 90), 'a' + i % 26);
        ASSERT_EQ(put(db, k, model[k]), 0);
    }
    std::set<std::string> seen;
    for (datum k = sdbm_firstkey(db); k.dptr; k = sdbm_nextkey(db)) {
        // The key is copied before the fetch, which uses the same handle and may reuse the memory
        // the datum points to.
        const std::string key = S(k);
        EXPECT_EQ(get(db, key), model[key]);
        EXPECT_TRUE(seen.insert(key).second) << key;
    }
    EXPECT_EQ(seen.size(), model.size());
    sdbm_close(db);
}

/* Fails the reads from the n-th on, while `reads_fail` is set. */
bool reads_fail = false;
// While reads_fail is set each read fails with EIO; otherwise it is a plain pread. A test can thus
// open the database with working reads and make them fail afterwards.
ssize_t failing_read(int fd, void* buf, size_t n, off_t at) {
    if (reads_fail) {
        errno = EIO;
        return -1;
    }
    return pread(fd, buf, n, at);
}
// Only reads are intercepted; writes go straight to pwrite.
const sdbm_io failing_read_io = {failing_read, pwrite};

/* A read-only handle keeps the directory and the pages it reads: on a
 * database whose directory spans several blocks, every pair reads back,
 * in any order and again, beside an iteration; a failed read is not
 * kept. */
TEST_F(SdbmEngine, AReadOnlyHandleReadsBackEveryPairFromWhatItKeeps) {
    sdbm_handle* db = open_db();
    std::map<std::string, std::string> model;
    std::vector<std::string> keys;
    for (int i = 0; i < 90000; i++) {
        char k[16];
        snprintf(k, sizeof k, "k%06d", i);
        keys.push_back(k);
        model[k] = std::string((size_t)(20 + i % 40), (char)('a' + i % 26));
        ASSERT_EQ(put(db, k, model[k]), 0);
    }
    sdbm_close(db);
    // Makes sure the data set is large enough: with a directory of one block the test would not
    // reach the case it is about.
    ASSERT_GT(file_size(name + ".dir"), SDBM_DIR_BLOCK);
    db = open_db(O_RDONLY);
    ASSERT_NE(db, nullptr);
    std::mt19937 rng(3);
    // By the second round each stored key has been fetched once, so its lookups come in a new
    // order over pages already seen.
    for (int round = 0; round < 2; round++) {
        std::shuffle(keys.begin(), keys.end(), rng);
        for (const std::string& k : keys)
            ASSERT_EQ(get(db, k), model[k]) << k;
        EXPECT_EQ(get(db, "absent"), "<none>");
    }
    expect_holds(db, model);
    sdbm_close(db);

    const sdbm_io* const saved = sdbm_io_ops;
    // The engine calls its I/O through this table, which is swapped before the open and put back
    // at the end for the tests that follow.
    sdbm_io_ops = &failing_read_io;
    db = open_db(O_RDONLY);
    ASSERT_NE(db, nullptr);
    reads_fail = true;
    EXPECT_EQ(get(db, keys[0]), "<none>");
    reads_fail = false;
    // The same key that just failed must now be found, which it could not be if the page of the
    // failed read had been kept as empty.
    EXPECT_EQ(get(db, keys[0]), model[keys[0]]);
    EXPECT_EQ(get(db, keys[1]), model[keys[1]]);
    sdbm_close(db);
    sdbm_io_ops = saved;
}

TEST_F(SdbmEngine, ReopenedAfterEachOfARandomRunItHoldsWhatWasStored) {
    std::mt19937 rng(20);
    std::map<std::string, std::string> model;
    sdbm_handle* db = open_db();
    for (int op = 0; op < 1200; op++) {
        const std::string k = "k" + std::to_string(rng() % 150);
        // One value in eight is 600 to 999 bytes long, the others up to 249. The longest pair is 4
        // + 999 = 1003 bytes, under the limit of 1008, so each store must succeed.
        const size_t len = rng() % 8 == 0 ? 600 + rng() % 400 : rng() % 250;
        const std::string v(len, (char)('a' + op % 26));
        // Two cases in eight delete, one inserts and five replace; with 150 keys, both present and
        // missing keys are met.
        switch (rng() % 8) {
        case 0:
        case 1: {
            const int want = model.count(k) ? 0 : -1;
            ASSERT_EQ(sdbm_delete(db, D(k)), want);
            model.erase(k);
            break;
        }
        case 2: {
            const int r = put(db, k, v, SDBM_INSERT);
            ASSERT_EQ(r, model.count(k) ? 1 : 0);
            // emplace leaves an existing entry alone, just as SDBM_INSERT does.
            model.emplace(k, v);
            break;
        }
        default:
            ASSERT_EQ(put(db, k, v), 0) << "op " << op;
            model[k] = v;
            break;
        }
        // Closing after each op makes the check below read what reached the files, not what the
        // old handle still held in memory.
        sdbm_close(db);
        db = open_db(op % 2 ? O_RDWR : O_RDWR | O_CREAT);
        ASSERT_NE(db, nullptr);
        ASSERT_NO_FATAL_FAILURE(expect_holds(db, model)) << "after op " << op;
    }
    sdbm_close(db);
}

/* ---------------------------------------------------------------------- */
/* Writes that fail                                                       */
/* ---------------------------------------------------------------------- */
enum class Fault {
    Crash,       /* the process stops: no write from the n-th on happens */
    DiskFull,    /* the n-th write fails with nothing written, later ones work */
    ShortWrite,  /* the n-th write stops half way, the rest fails, later ones work */
};

// Shared between faulty_write, which counts and fails the calls, and SdbmFaults::run, which resets
// it for each run and watches `fired` to learn which op met the failure.
struct FaultState {
    Fault mode = Fault::Crash;
    long fail_at = -1;   /* index of the failing write, -1 for none */
    long writes = 0;     /* write calls so far */
    bool fired = false;
    // Set by a short write, so that the next call, which tries to write the remainder, fails as
    // well; it is used up by that one call.
    bool retry_fails = false;
};
FaultState fault;

ssize_t faulty_read(int fd, void* buf, size_t n, off_t at) { return pread(fd, buf, n, at); }

ssize_t faulty_write(int fd, const void* buf, size_t n, off_t at) {
    // Failed calls are counted too. With fail_at 5 and ShortWrite, writes 0 to 4 pass, write 5
    // stores half its bytes, write 6 fails with ENOSPC and writes from 7 on work.
    const long index = fault.writes++;
    // Tested before the index, because the call after a short write is already past fail_at and
    // would otherwise go through.
    if (fault.retry_fails) {
        fault.retry_fails = false;
        errno = ENOSPC;
        return -1;
    }
    if (fault.fail_at < 0 || index < fault.fail_at)
        return pwrite(fd, buf, n, at);
    // A crash fails the chosen write and all later ones; the other two modes act at exactly one
    // index.
    if (fault.mode == Fault::Crash || index == fault.fail_at) {
        fault.fired = true;
        if (fault.mode == Fault::ShortWrite) {
            fault.retry_fails = true;
            return pwrite(fd, buf, n / 2, at);
        }
        errno = fault.mode == Fault::Crash ? EIO : ENOSPC;
        return -1;
    }
    return pwrite(fd, buf, n, at);
}

const sdbm_io faulty_io = {faulty_read, faulty_write};

struct Op {
    bool del;
    std::string key, value;
};

// The fixed seed gives the same list on each call, so the index that run() reports can be looked
// up in the test's own copy.
std::vector<Op> workload() {
    std::mt19937 rng(7);
    std::vector<Op> ops;
    for (int i = 0; i < 160; i++) {
        // The first 41 ops are all stores, which fills the database before deletes begin.
        const bool del = i > 40 && rng() % 5 == 0;
        // Up to 50 keys with values of 40 to 399 bytes, about 220 on average, need several
        // 1024-byte pages, so page splits are among the writes that get to fail.
        ops.push_back({del, "key" + std::to_string(rng() % 50),
                       std::string(40 + rng() % 360, (char)('A' + i % 26))});
    }
    return ops;
}

class SdbmFaults : public SdbmEngine, public ::testing::WithParamInterface<Fault> {
protected:
    void TearDown() override {
        // Puts the real I/O back even if a test ended before run() could do so.
        sdbm_io_ops = saved_io;
        SdbmEngine::TearDown();
    }
    const sdbm_io* saved_io = sdbm_io_ops;

    /* Runs the workload on a new database with writes failing from write
     * `fail_at` on; the state every op that succeeded left, and the op
     * whose write failed (-1 for none). */
    long run(long fail_at, std::map<std::string, std::string>& model, long* failed) {
        // Starting without files makes the sequence of writes the same in each run up to the
        // failing one, so write n is the same write each time.
        unlink((name + ".dir").c_str());
        unlink((name + ".pag").c_str());
        fault = FaultState{};
        fault.mode = GetParam();
        fault.fail_at = fail_at;
        sdbm_io_ops = &faulty_io;
        sdbm_handle* db = open_db();
        *failed = -1;
        const std::vector<Op> ops = workload();
        for (size_t i = 0; i < ops.size(); i++) {
            const Op& op = ops[i];
            // fault.fired stays set once a write has failed, so comparing it before and after the
            // op singles out the op that met the failure.
            const bool was_fired = fault.fired;
            const int r = op.del ? sdbm_delete(db, D(op.key)) : put(db, op.key, op.value);
            if (fault.fired && !was_fired) {
                EXPECT_EQ(r, -1) << "op " << i << " with write " << fail_at << " failing";
                *failed = (long)i;
                // After a crash no later op could reach the disk, so the run ends here; in the
                // other modes it goes on with the model unchanged by the failed op.
                if (GetParam() == Fault::Crash)
                    break;
                continue;
            }
            if (op.del)
                model.erase(op.key);
            else
                model[op.key] = op.value;
        }
        sdbm_close(db);
        sdbm_io_ops = saved_io;
        return fault.writes;
    }
};

TEST_P(SdbmFaults, AFailedWriteNeverLeavesPairsThatReadBackWrong) {
    std::map<std::string, std::string> model;
    long failed;
    // A run without faults counts the write calls; the loop below then repeats the workload once
    // for each of them, with that one failing.
    const long total = run(-1, model, &failed);
    // Keeps the loop from passing on too few cases: more than 200 writes for 160 ops means that
    // some ops write more than once.
    ASSERT_GT(total, 200);
    const std::vector<Op> ops = workload();
    for (long n = 0; n < total; n++) {
        model.clear();
        run(n, model, &failed);
        sdbm_handle* db = open_db(O_RDWR);
        ASSERT_NE(db, nullptr);
        // In the other modes the engine was still running and reported -1, so the failed op must
        // have left no change and the model stands as it is.
        if (failed >= 0 && GetParam() == Fault::Crash) {
            /* The interrupted op either happened or did not. */
            const Op& op = ops[(size_t)failed];
            const std::string now = get(db, op.key);
            const std::string done = op.del ? "<none>" : op.value;
            // If a crash hit the replacement of value A by B, reading B moves the model to B; on
            // any other answer the model keeps A, and expect_holds fails unless A is there.
            if (now == done) {
                if (op.del)
                    model.erase(op.key);
                else
                    model[op.key] = op.value;
            }
        }
        ASSERT_NO_FATAL_FAILURE(expect_holds(db, model)) << "write " << n << " failing";
        /* The database goes on working where the run stopped. */
        ASSERT_EQ(put(db, "after", "fault"), 0);
        model["after"] = "fault";
        ASSERT_NO_FATAL_FAILURE(expect_holds(db, model)) << "write " << n << " failing";
        sdbm_close(db);
    }
}

INSTANTIATE_TEST_SUITE_P(AllFaults, SdbmFaults,
                         ::testing::Values(Fault::Crash, Fault::DiskFull, Fault::ShortWrite),
                         [](const ::testing::TestParamInfo<Fault>& i) {
                             return i.param == Fault::Crash      ? std::string("Crash")
                                    : i.param == Fault::DiskFull ? std::string("DiskFull")
                                                                 : std::string("ShortWrite");
                         });

}  // namespace
