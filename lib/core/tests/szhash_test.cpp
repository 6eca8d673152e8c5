/*
 * Pins down the string hash of core/szlist.h, down to its memory layout: a slot array followed by
 * one area into which keys and values are packed. Stores return the slot index, which lets the
 * tests check hashing, collisions and reuse of deleted slots directly. A store may replace the
 * whole block when slots or bytes run out, which is why it takes the address of the pointer, while
 * lookup and removal take the pointer itself. Any string or slot address read earlier must be
 * fetched again after such growth.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errslot.h"
#include "core/szlist.h"

namespace {
// A namespace of its own: the test files of a program compile as one unit.
namespace szhash_test {

using vexo::SzHash;
using vexo::SzList;

void ClearErr() {
    VLIBCErrSet(0, "", 0);
}

// The string area starts just past the last slot. It depends on both the block address and
// nBucket, so compute it anew after a store that may have grown the hash.
const char* StringArea(const VLIBSZHASH* pHash) {
    return reinterpret_cast<const char*>(&pHash->rgPair[pHash->nBucket]);
}

// Distinct short pairs with predictable sizes: "key-0" and "value-0" take 6 + 8 bytes with their
// NULs, two-digit numbers 7 + 9.
std::string Key(int i) {
    return "key-" + std::to_string(i);
}
std::string Value(int i) {
    return "value-" + std::to_string(i);
}

TEST(SzHash, NewHashHas31SlotsAndTheMinimumStringArea) {
    // A request of 100 bytes is raised to 512, whereas the 2000 below is kept as given.
    SzHash hash(VLIBCSzHashAlloc(100));
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->nSize, 512);
    EXPECT_EQ(hash->nRemain, 512);
    EXPECT_EQ(hash->nBucket, 31);
    EXPECT_EQ(hash->nItem, 0);
    EXPECT_EQ(hash->pszFree, StringArea(hash.get()));
    for (int i = 0; i < 31; ++i) {
        EXPECT_EQ(hash->rgPair[i].szKey, nullptr);
        EXPECT_EQ(hash->rgPair[i].szValue, nullptr);
    }
    SzHash big(VLIBCSzHashAlloc(2000));
    EXPECT_EQ(big->nSize, 2000);
}

TEST(SzHash, SlotIsTheLittleEndianWordSumModuloTheSlotCount) {
    struct Case {
        const char* key;
        uint32_t sum;
    };
    // Keys are read four bytes at a time, the last word padded with zeros, and the words are added
    // in 32 bits. Eight 0xff bytes give 0xffffffff twice, which wraps to 0xfffffffe.
    const Case cases[] = {
        {"", 0},
        {"a", 0x61},
        {"abcd", 0x64636261},
        {"abcde", 0x64636261u + 0x65},
        {"abcdefg", 0x64636261u + 0x00676665},
        {"\xff\xff\xff\xff\xff\xff\xff\xff", 0xfffffffeu},  // wraps around
    };
    for (const Case& c : cases) {
        // A fresh hash for each key, since a collision would move the key off its home slot. For
        // "a" the result is 97 % 31 = 4; the empty key lands in slot 0, so 0 is a success.
        SzHash hash(VLIBCSzHashAlloc(0));
        EXPECT_EQ(VLIBCSzHashSetValue(hash.addr(), c.key, "v"), static_cast<int>(c.sum % 31))
            << c.key;
    }
}

TEST(SzHash, StoresPairsOneAfterTheOtherAndFindsThem) {
    SzHash hash(VLIBCSzHashAlloc(0));
    int slot = VLIBCSzHashSetValue(hash.addr(), "name", "value");
    ASSERT_GE(slot, 0);
    EXPECT_EQ(hash->nItem, 1);
    // "name" takes 5 bytes and "value" 6, NULs included, with no padding between them.
    EXPECT_EQ(hash->nRemain, 512 - 5 - 6);
    EXPECT_EQ(hash->rgPair[slot].szKey, StringArea(hash.get()));
    EXPECT_EQ(hash->rgPair[slot].szValue, StringArea(hash.get()) + 5);
    EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), "name"), "value");
    EXPECT_EQ(VLIBCSzHashGetValue(hash.get(), "Name"), nullptr);
    EXPECT_EQ(VLIBCSzHashGetValue(hash.get(), "nam"), nullptr);
    // An empty key is an ordinary key; only a null one is refused.
    ASSERT_GE(VLIBCSzHashSetValue(hash.addr(), "", "empty key"), 0);
    EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), ""), "empty key");
}

TEST(SzHash, ShorterValueReusesItsBytesAndLongerValueTakesNewOnes) {
    SzHash hash(VLIBCSzHashAlloc(0));
    int slot = VLIBCSzHashSetValue(hash.addr(), "k", "longer value");
    // This address may be compared later because 512 bytes are enough for the whole test and the
    // block never has to grow.
    const char* old = VLIBCSzHashGetValue(hash.get(), "k");
    int remain = hash->nRemain;

    EXPECT_EQ(VLIBCSzHashSetValue(hash.addr(), "k", "short"), slot);
    EXPECT_EQ(VLIBCSzHashGetValue(hash.get(), "k"), old);
    EXPECT_STREQ(old, "short");
    EXPECT_EQ(hash->nRemain, remain);
    EXPECT_EQ(hash->nItem, 1);

    EXPECT_EQ(VLIBCSzHashSetValue(hash.addr(), "k", "a much longer value"), slot);
    EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), "k"), "a much longer value");
    EXPECT_NE(VLIBCSzHashGetValue(hash.get(), "k"), old);
    // Only the new value takes space, 19 characters and a NUL. The key is not stored again, and
    // the bytes of the old value are not given back.
    EXPECT_EQ(hash->nRemain, remain - 20);
    EXPECT_EQ(hash->nItem, 1);
}

TEST(SzHash, TwentyFourKeysKeep31SlotsAndThe25thGrowsTo119) {
    SzHash hash(VLIBCSzHashAlloc(0));
    // These 24 pairs take 10 * 14 + 14 * 16 = 364 bytes, well under 512, so the growth that
    // follows comes from the number of keys and not from lack of space.
    for (int i = 0; i < 24; ++i) {
        ASSERT_GE(VLIBCSzHashSetValue(hash.addr(), Key(i).c_str(), Value(i).c_str()), 0);
    }
    EXPECT_EQ(hash->nBucket, 31);
    EXPECT_EQ(hash->nItem, 24);
    EXPECT_EQ(hash->nSize, 512);

    ASSERT_GE(VLIBCSzHashSetValue(hash.addr(), Key(24).c_str(), Value(24).c_str()), 0);
    // Both new slot counts are four times the old one less five: 31 * 4 - 5 = 119, and 119 * 4 - 5
    // = 471. Pairs must be found again after their slots are recomputed.
    EXPECT_EQ(hash->nBucket, 119);
    EXPECT_EQ(hash->nItem, 25);
    for (int i = 0; i < 25; ++i) {
        EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), Key(i).c_str()), Value(i).c_str()) << i;
    }

    // 119 slots hold 90 keys; the 91st grows to 471.
    for (int i = 25; i < 90; ++i) {
        ASSERT_GE(VLIBCSzHashSetValue(hash.addr(), Key(i).c_str(), Value(i).c_str()), 0);
    }
    EXPECT_EQ(hash->nBucket, 119);
    ASSERT_GE(VLIBCSzHashSetValue(hash.addr(), Key(90).c_str(), Value(90).c_str()), 0);
    EXPECT_EQ(hash->nBucket, 471);
    for (int i = 0; i < 91; ++i) {
        EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), Key(i).c_str()), Value(i).c_str()) << i;
    }
}

TEST(SzHash, StringAreaGrowsByTheAveragePairTimesTheFreeSlots) {
    SzHash hash(VLIBCSzHashAlloc(0));
    // Empty hash: the average is the request itself.
    std::string big(600, 'v');
    ASSERT_GE(VLIBCSzHashSetValue(hash.addr(), "k", big.c_str()), 0);
    const int need = 2 + 601;
    // The 603 bytes needed are multiplied by 31 free slots and then added once more for the pair
    // itself: 512 + 18693 + 603 = 19808. The slot count stays, as only bytes ran out.
    EXPECT_EQ(hash->nSize, 512 + need * 31 + need);
    EXPECT_EQ(hash->nBucket, 31);
    EXPECT_EQ(hash->nRemain, hash->nSize - need);

    // One key present: average = nSize / 1, free slots = 30.
    const int size = hash->nSize;
    // As long as all the bytes left, so the key and the two NULs push the request 3 bytes over and
    // force growth.
    std::string huge(static_cast<size_t>(hash->nRemain), 'w');
    ASSERT_GE(VLIBCSzHashSetValue(hash.addr(), "j", huge.c_str()), 0);
    const int need2 = 2 + static_cast<int>(huge.size()) + 1;
    // In numbers: 19808 + 19808 * 30 + 19208 = 633256.
    EXPECT_EQ(hash->nSize, size + size * 30 + need2);
    EXPECT_EQ(std::string(VLIBCSzHashGetValue(hash.get(), "k")), big);
    EXPECT_EQ(std::string(VLIBCSzHashGetValue(hash.get(), "j")), huge);
}

TEST(SzHash, RemovedKeyLeavesADeletedSlotThatDoesNotEndTheWalk) {
    // "a" (0x61) and "B" (0x42) share home slot 4 of 31.
    SzHash hash(VLIBCSzHashAlloc(0));
    ASSERT_EQ(VLIBCSzHashSetValue(hash.addr(), "a", "first"), 4);
    // Slot 4 is taken, so the walk moves on to the next slot.
    ASSERT_EQ(VLIBCSzHashSetValue(hash.addr(), "B", "second"), 5);
    int remain = hash->nRemain;

    const char* old = VLIBCSzHashRemoveKey(hash.get(), "a");
    EXPECT_STREQ(old, "first");
    EXPECT_EQ(hash->nItem, 1);
    // A null key beside a kept value marks a deleted slot; a slot never used has both null. The
    // lookup of "B" below starts at slot 4 and must walk past this mark to reach slot 5.
    EXPECT_EQ(hash->rgPair[4].szKey, nullptr);
    EXPECT_EQ(hash->rgPair[4].szValue, old);
    EXPECT_EQ(hash->nRemain, remain);  // no bytes come back
    EXPECT_EQ(VLIBCSzHashGetValue(hash.get(), "a"), nullptr);
    EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), "B"), "second");
    EXPECT_EQ(VLIBCSzHashRemoveKey(hash.get(), "a"), nullptr);

    // Stored again: the deleted home slot is passed over, the first free slot after it taken.
    EXPECT_EQ(VLIBCSzHashSetValue(hash.addr(), "a", "again"), 6);
    EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), "a"), "again");
    EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), "B"), "second");
    EXPECT_EQ(hash->nItem, 2);

    // With B gone too, the next store of a key homed at 4 takes the deleted slot 5.
    ASSERT_NE(VLIBCSzHashRemoveKey(hash.get(), "B"), nullptr);
    // Slot 4, its home, is still marked deleted and is passed over again. Slot 5 is deleted too
    // but gets reused, and "a" in slot 6 must stay reachable behind it.
    EXPECT_EQ(VLIBCSzHashSetValue(hash.addr(), "#", "third"), 5);  // 0x23 + 31 = 0x42
    EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), "a"), "again");
}

TEST(SzHash, GrowthDropsDeletedSlots) {
    SzHash hash(VLIBCSzHashAlloc(0));
    for (int i = 0; i < 24; ++i) {
        ASSERT_GE(VLIBCSzHashSetValue(hash.addr(), Key(i).c_str(), Value(i).c_str()), 0);
    }
    for (int i = 0; i < 24; i += 2)
        ASSERT_NE(VLIBCSzHashRemoveKey(hash.get(), Key(i).c_str()), nullptr);
    // 12 keys: far from growing.
    ASSERT_GE(VLIBCSzHashSetValue(hash.addr(), "x", "y"), 0);
    // The 24 slots used before would have led to growth if deleted ones counted; only the 12 live
    // keys do.
    EXPECT_EQ(hash->nBucket, 31);
    // A request larger than the remaining area forces a new block without the deleted pairs.
    std::string big(static_cast<size_t>(hash->nRemain), 'b');
    ASSERT_GE(VLIBCSzHashSetValue(hash.addr(), "big", big.c_str()), 0);
    int withValue = 0;
    // Deleted slots keep their value pointer, so counting values instead of keys would reveal any
    // that were carried over. The 14 are 12 surviving keys, "x" and "big".
    for (int i = 0; i < hash->nBucket; ++i) withValue += hash->rgPair[i].szValue != nullptr;
    EXPECT_EQ(withValue, 14);
    EXPECT_EQ(hash->nItem, 14);
    for (int i = 1; i < 24; i += 2) {
        EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), Key(i).c_str()), Value(i).c_str());
    }
    for (int i = 0; i < 24; i += 2)
        EXPECT_EQ(VLIBCSzHashGetValue(hash.get(), Key(i).c_str()), nullptr);
}

TEST(SzHash, StoringAValueTakenFromTheHashWhileGrowingCopiesItFirst) {
    SzHash hash(VLIBCSzHashAlloc(0));
    // "src" takes 4 + 401 bytes and leaves 107, while "dst" needs another 405.
    std::string big(400, 's');
    ASSERT_GE(VLIBCSzHashSetValue(hash.addr(), "src", big.c_str()), 0);
    // The second copy does not fit: the hash grows while the value still lives in the old block.
    ASSERT_GE(VLIBCSzHashSetValue(hash.addr(), "dst", VLIBCSzHashGetValue(hash.get(), "src")), 0);
    EXPECT_EQ(std::string(VLIBCSzHashGetValue(hash.get(), "dst")), big);
    // A value set from part of itself.
    const char* tail = VLIBCSzHashGetValue(hash.get(), "src") + 390;
    ASSERT_GE(VLIBCSzHashSetValue(hash.addr(), "src", tail), 0);
    EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), "src"), "ssssssssss");
}

TEST(SzHash, EnumKeyAppendsKeysInSlotOrder) {
    SzHash hash(VLIBCSzHashAlloc(0));
    SzList list(VLIBCSzListAlloc(0));
    EXPECT_EQ(VLIBCSzHashEnumKey(hash.get(), list.addr()), 0);
    // Slots: "c" 99 % 31 = 6, "a" 4, "B" homed at 4 -> 5, "b" homed at 5 -> 7.
    for (const char* key : {"c", "a", "B", "b"})
        ASSERT_GE(VLIBCSzHashSetValue(hash.addr(), key, "v"), 0);
    // A null list asks for the count alone. That differs from the address of a null list pointer,
    // which is refused at the end of this test.
    EXPECT_EQ(VLIBCSzHashEnumKey(hash.get(), nullptr), 4);
    ASSERT_EQ(VLIBCSzHashEnumKey(hash.get(), list.addr()), 4);
    std::vector<std::string> keys;
    for (int i = 0; i < list->nItem; ++i) keys.emplace_back(list->pszItem[i]);
    // Neither the order of storing nor alphabetical order: "b" finds slots 5 and 6 taken and ends
    // up last, in slot 7.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "B", "c", "b"}));

    VLIBSZLIST* none = nullptr;
    EXPECT_EQ(VLIBCSzHashEnumKey(hash.get(), &none), -1);
}

TEST(SzHash, MissingArgumentsAreRefused) {
    SzHash hash(VLIBCSzHashAlloc(0));
    VLIBSZHASH* none = nullptr;
    ClearErr();
    EXPECT_EQ(VLIBCSzHashSetValue(hash.addr(), nullptr, "v"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCSzHashSetValue(hash.addr(), "k", nullptr), -1);
    EXPECT_EQ(VLIBCSzHashSetValue(&none, "k", "v"), -1);
    EXPECT_EQ(VLIBCSzHashSetValue(nullptr, "k", "v"), -1);
    // Functions that return a string report a bad argument as null, the same result as for a key
    // that is not there.
    EXPECT_EQ(VLIBCSzHashGetValue(nullptr, "k"), nullptr);
    EXPECT_EQ(VLIBCSzHashGetValue(hash.get(), nullptr), nullptr);
    EXPECT_EQ(VLIBCSzHashRemoveKey(nullptr, "k"), nullptr);
    // A null list is allowed, so the missing hash alone causes this failure.
    EXPECT_EQ(VLIBCSzHashEnumKey(nullptr, nullptr), -1);
    EXPECT_EQ(hash->nItem, 0);
    VLIBCSzHashFree(nullptr);
}

}  // namespace szhash_test
}  // namespace
