/*
 * Exercises a string list that lives in one memory block: a 32-byte header, then a pointer table
 * growing up, with the string bytes growing down from the block's end. Tests build a list, change
 * or merge it, and compare its items, its nRemain count and its raw pointers with numbers worked
 * out by hand. Growth replaces the block, so calls that may grow it take the held pointer's
 * address from addr(), and item pointers taken before a growth must not be used after it. Refused
 * calls are checked through the error slot, which is cleared beforehand.
 */
#include "core/szlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errslot.h"

namespace {

using vexo::SzList;

// Puts 0 in the error slot, so that an error code read later must come from a call made after this
// point.
void ClearErr() {
    VLIBCErrSet(0, "", 0);
}

// Copies the text out of the block, so the result stays valid when the list later grows or is
// reset. Gap items come out as empty strings.
std::vector<std::string> Items(const VLIBSZLIST* pList) {
    std::vector<std::string> out;
    for (int i = 0; i < pList->nItem; ++i) out.emplace_back(pList->pszItem[i]);
    return out;
}

// The sort type is set while the list is still empty, so with a sorted type each push has to find
// its own place and no final sort hides a mistake. A sorted push returns the index where the item
// landed, not the last one, which is why the check is only for a non-negative result.
SzList ListOf(std::initializer_list<const char*> items, int sortType = 0) {
    SzList list(VLIBCSzListAlloc(0));
    EXPECT_EQ(VLIBCSzListSort(list.get(), sortType), 0);
    for (const char* item : items) EXPECT_GE(VLIBCSzListPush(list.addr(), item), 0);
    return list;
}

// Every item points into the block, below the end; the pointer table and the string area do not
// meet; pszEmpty is the block's last byte and is NUL.
void ExpectSound(const VLIBSZLIST* pList) {
    // Byte pointers are needed here because nSize counts bytes from the start of the header.
    const char* base = reinterpret_cast<const char*>(pList);
    const char* end = base + pList->nSize;
    EXPECT_EQ(pList->pszEmpty, end - 1);
    EXPECT_EQ(*pList->pszEmpty, '\0');
    EXPECT_GE(pList->nRemain, 0);
    // The address one past the last used pointer may touch pszFree but not pass it; beyond that,
    // the next pointer written would overwrite string bytes.
    EXPECT_LE(reinterpret_cast<const char*>(&pList->pszItem[pList->nItem]), pList->pszFree);
    for (int i = 0; i < pList->nItem; ++i) {
        // Gap items pass as well: they point at pszEmpty, the last byte, which is at or above
        // pszFree and still below end.
        EXPECT_GE(pList->pszItem[i], pList->pszFree);
        EXPECT_LT(pList->pszItem[i], end);
    }
}

// A request for 100 bytes is raised to 512, of which the header takes 32 and leaves 480. A request
// for 4096 is already large enough and is used as it stands.
TEST(SzList, NewListHasMinimumSizeAndEmptyStringAtTheEnd) {
    SzList list(VLIBCSzListAlloc(100));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->nSize, 512);
    EXPECT_EQ(list->nRemain, 480);
    EXPECT_EQ(list->nItem, 0);
    EXPECT_EQ(list->nSortType, 0);
    ExpectSound(list.get());

    SzList big(VLIBCSzListAlloc(4096));
    EXPECT_EQ(big->nSize, 4096);
    EXPECT_EQ(big->nRemain, 4096 - 32);
}

// An item costs 8 bytes for its pointer plus its text and NUL: "0123456789" takes 8 + 11 = 19 and
// "abc" takes 8 + 4 = 12. The first string's NUL falls on the byte pszEmpty points to, so that
// byte has no cost of its own.
TEST(SzList, PushCostsPointerPlusStringAndFirstStringEndsOnLastByte) {
    SzList list(VLIBCSzListAlloc(100));
    EXPECT_EQ(VLIBCSzListPush(list.addr(), "0123456789"), 0);
    EXPECT_EQ(list->nRemain, 480 - 19);
    const char* first = list->pszItem[0];
    EXPECT_EQ(first + 10, list->pszEmpty);  // shares the final NUL
    EXPECT_EQ(VLIBCSzListPush(list.addr(), "abc"), 1);
    EXPECT_EQ(list->nRemain, 480 - 19 - 12);
    EXPECT_EQ(list->pszItem[1] + 4, first);  // stored right below
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"0123456789", "abc"}));
    ExpectSound(list.get());
}

// Index 5 in an empty list is accepted and gives six items. The five gaps share the one empty
// string, so each costs a pointer only: 2 + 8 for "x" and 5 * 8 for the gaps, 50 bytes in all.
TEST(SzList, InsertBeyondTheEndFillsTheGapWithEmptyItems) {
    SzList list(VLIBCSzListAlloc(100));
    EXPECT_EQ(VLIBCSzListInsert(list.addr(), 5, "x"), 5);
    ASSERT_EQ(list->nItem, 6);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(list->pszItem[i], list->pszEmpty);
        EXPECT_STREQ(VLIBCSzListGet(list.get(), i), "");
    }
    EXPECT_STREQ(VLIBCSzListGet(list.get(), 5), "x");
    EXPECT_EQ(list->nRemain, 480 - (2 + 8) - 5 * 8);
    ExpectSound(list.get());
}

// Removing an item closes up the pointer table but leaves the string bytes where they are. That is
// why nRemain rises by 8 and not by 8 plus the string's size, and why the returned pointer can
// still be read.
TEST(SzList, InsertShiftsUnshiftPrependsAndRemoveGivesPointersBack) {
    SzList list = ListOf({"a", "c"});
    EXPECT_EQ(VLIBCSzListInsert(list.addr(), 1, "b"), 1);
    EXPECT_EQ(VLIBCSzListUnshift(list.addr(), "0"), 0);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"0", "a", "b", "c"}));

    int remain = list->nRemain;
    const char* removed = VLIBCSzListRemove(list.get(), 1);
    EXPECT_STREQ(removed, "a");  // still readable in the block
    EXPECT_EQ(list->nRemain, remain + 8);
    // The list is now "0", "b", "c": shift takes the front, pop takes the back, and "b" is left.
    EXPECT_STREQ(VLIBCSzListShift(list.get()), "0");
    EXPECT_STREQ(VLIBCSzListPop(list.get()), "c");
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"b"}));
    EXPECT_STREQ(VLIBCSzListPop(list.get()), "b");

    // Taking from an empty list is an error and not just an empty answer, so the slot is cleared
    // to show that this pop sets it.
    ClearErr();
    EXPECT_EQ(VLIBCSzListPop(list.get()), nullptr);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    ExpectSound(list.get());
}

// Valid indexes for get and remove run from 0 to nItem - 1, here 0 and 1. Insert accepts indexes
// past the end but no negative ones.
TEST(SzList, BadIndexesAndMissingArgumentsAreRefused) {
    SzList list = ListOf({"a", "b"});
    VLIBSZLIST* none = nullptr;
    struct Case {
        const char* name;
        bool failed;
    };
    ClearErr();
    // The calls run while the array is being initialized, in the order written; the loop below
    // only reports their outcomes by name. Pointer-returning calls fail with nullptr,
    // index-returning ones with -1.
    const Case cases[] = {
        {"get -1", VLIBCSzListGet(list.get(), -1) == nullptr},
        {"get nItem", VLIBCSzListGet(list.get(), 2) == nullptr},
        {"get absent list", VLIBCSzListGet(nullptr, 0) == nullptr},
        {"remove nItem", VLIBCSzListRemove(list.get(), 2) == nullptr},
        {"remove -1", VLIBCSzListRemove(list.get(), -1) == nullptr},
        {"insert negative", VLIBCSzListInsert(list.addr(), -1, "x") == -1},
        {"insert absent string", VLIBCSzListInsert(list.addr(), 0, nullptr) == -1},
        {"insert absent list", VLIBCSzListInsert(&none, 0, "x") == -1},
        {"insert absent address", VLIBCSzListInsert(nullptr, 0, "x") == -1},
        {"push absent list", VLIBCSzListPush(&none, "x") == -1},
        {"find absent string", VLIBCSzListFind(list.get(), nullptr) == -1},
        {"sort unknown type", VLIBCSzListSort(list.get(), 2) == -1},
        {"expand absent list", VLIBCSzListExpand(nullptr) == nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.failed) << c.name;
    }
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    // Refused calls must leave the list as it was, so both items are still there in their order.
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"a", "b"}));
}

// Items cost 15 bytes for one-digit numbers, 16 for two digits and 17 for three: 150 + 1440 + 6800
// = 8390, plus the 32-byte header. That no longer fits in 8192, so the block has to double several
// times on the way.
TEST(SzList, GrowsByDoublingAndKeepsEveryItem) {
    SzList list(VLIBCSzListAlloc(0));
    std::vector<std::string> expect;
    for (int i = 0; i < 500; ++i) {
        expect.push_back("item-" + std::to_string(i));
        ASSERT_EQ(VLIBCSzListPush(list.addr(), expect.back().c_str()), i);
    }
    EXPECT_EQ(Items(list.get()), expect);
    // A power of two has a single bit set, so clearing its lowest set bit with n & (n - 1) gives
    // 0.
    EXPECT_EQ(list->nSize & (list->nSize - 1), 0) << "a power-of-two multiple of 512";
    EXPECT_GE(list->nSize, 512 * 16);
    ExpectSound(list.get());
}

// The block needs 32 + 8 + 3001 = 3041 bytes. Doubling once or twice from 512 gives 1024 and 2048,
// still too small, so a single push must go on to 4096.
TEST(SzList, InsertOfALongStringDoublesUntilItFits) {
    SzList list(VLIBCSzListAlloc(0));
    std::string big(3000, 'z');
    EXPECT_EQ(VLIBCSzListPush(list.addr(), big.c_str()), 0);
    EXPECT_EQ(list->nSize, 4096);
    EXPECT_EQ(list->nRemain, 4096 - 32 - 8 - 3001);
    EXPECT_EQ(Items(list.get()), std::vector<std::string>{big});
}

// Each copy costs 8 + 201 = 209 bytes, so 480 free bytes hold two items and the third needs a
// larger block.
TEST(SzList, PushingOneOfItsOwnItemsWhileGrowingCopiesItFirst) {
    SzList list(VLIBCSzListAlloc(0));
    ASSERT_EQ(VLIBCSzListPush(list.addr(), std::string(200, 'a').c_str()), 0);
    // Each push of the list's own item grows the block at some point: the old block must not
    // be freed before the copy.
    for (int i = 0; i < 10; ++i) {
        // The argument points into the very block that the push may replace, so its text has to be
        // read while the old block still exists.
        ASSERT_GE(VLIBCSzListPush(list.addr(), list->pszItem[0]), 0);
    }
    for (int i = 0; i < list->nItem; ++i)
        EXPECT_EQ(std::string(list->pszItem[i]), std::string(200, 'a'));
    ExpectSound(list.get());
}

// Gaps at 0 and 1 must still point at pszEmpty after the move, which means at the new block's last
// byte and not the old one's.
TEST(SzList, ExpandDoublesDropsAbandonedBytesAndKeepsGaps) {
    SzList list(VLIBCSzListAlloc(0));
    ASSERT_EQ(VLIBCSzListInsert(list.addr(), 2, "keep"), 2);
    ASSERT_EQ(VLIBCSzListPush(list.addr(), "dropped"), 3);
    ASSERT_STREQ(VLIBCSzListPop(list.get()), "dropped");
    // Sort type 0 leaves the order and the gaps alone; the checks below still find three items.
    ASSERT_EQ(VLIBCSzListSort(list.get(), 0), 0);

    // The holder gives up its pointer here because expanding returns another block, which owner
    // then takes over.
    VLIBSZLIST* grown = VLIBCSzListExpand(list.release());
    ASSERT_NE(grown, nullptr);
    SzList owner(grown);
    EXPECT_EQ(grown->nSize, 1024);
    EXPECT_EQ(grown->nItem, 3);
    EXPECT_EQ(grown->pszItem[0], grown->pszEmpty);
    EXPECT_EQ(grown->pszItem[1], grown->pszEmpty);
    EXPECT_STREQ(grown->pszItem[2], "keep");
    // Only live data is charged: the header, three pointers and the 5 bytes of "keep". The 8 bytes
    // that "dropped" left behind in the old block are available again.
    EXPECT_EQ(grown->nRemain, 1024 - 32 - 3 * 8 - 5);
    ExpectSound(grown);
}

// Reset keeps the block and its size, so the address is unchanged and everything but the 32-byte
// header is free again. The next string starts from the end once more: "x" sits one byte before
// pszEmpty.
TEST(SzList, ResetEmptiesInPlaceAndKeepsTheSortType) {
    SzList list = ListOf({"b", "a"}, VLIBSZLIST_SORT_BYTE);
    VLIBSZLIST* before = list.get();
    VLIBCSzListReset(list.get());
    EXPECT_EQ(list.get(), before);
    EXPECT_EQ(list->nItem, 0);
    EXPECT_EQ(list->nRemain, list->nSize - 32);
    EXPECT_EQ(list->nSortType, VLIBSZLIST_SORT_BYTE);
    EXPECT_EQ(VLIBCSzListPush(list.addr(), "x"), 0);
    EXPECT_EQ(list->pszItem[0] + 1, list->pszEmpty);
    // There is no result to check; the call passes by returning normally.
    VLIBCSzListReset(nullptr);
}

// Byte order puts "B" (0x42) before "a" (0x61).
TEST(SzList, SortedListInsertsInByteOrderAndEqualItemGoesBefore) {
    SzList list = ListOf({"m", "c", "x", "a", "B"}, VLIBSZLIST_SORT_BYTE);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"B", "a", "c", "m", "x"}));
    const char* oldC = list->pszItem[2];
    // An equal item is stored again and not merged. The new "c" takes index 2 and the old one
    // moves to 3, which the saved pointer proves, as the texts alone look the same.
    EXPECT_EQ(VLIBCSzListPush(list.addr(), "c"), 2);
    EXPECT_NE(list->pszItem[2], oldC);
    EXPECT_EQ(list->pszItem[3], oldC);
    // The index is ignored in a sorted list.
    EXPECT_EQ(VLIBCSzListInsert(list.addr(), 0, "zz"), 6);
    EXPECT_EQ(VLIBCSzListUnshift(list.addr(), "n"), 5);
    EXPECT_EQ(Items(list.get()),
              (std::vector<std::string>{"B", "a", "c", "c", "m", "n", "x", "zz"}));
}

// Case is ignored but accents still count: "eclair" sorts before "Éclair", although it was pushed
// later, and "ÉCLAIR" is found at 4 and not at 3.
TEST(SzList, CaseSortedListUsesUnicodeCaseInsensitiveOrder) {
    SzList list =
        ListOf({"banana", "Éclair", "apple", "Cherry", "eclair"}, VLIBSZLIST_SORT_UNICODE_CASE);
    EXPECT_EQ(Items(list.get()),
              (std::vector<std::string>{"apple", "banana", "Cherry", "eclair", "Éclair"}));
    EXPECT_EQ(VLIBCSzListCaseFind(list.get(), "CHERRY"), 2);
    EXPECT_EQ(VLIBCSzListCaseFind(list.get(), "ÉCLAIR"), 4);
    EXPECT_EQ(VLIBCSzListCaseFind(list.get(), "durian"), -1);
}

// A refused search returns -1, the same as a search without a match. Only the error slot tells
// them apart, so it is cleared before each call.
TEST(SzList, FindRefusesTheOtherSortOrder) {
    SzList byCase = ListOf({"a"}, VLIBSZLIST_SORT_UNICODE_CASE);
    SzList byByte = ListOf({"a"}, VLIBSZLIST_SORT_BYTE);
    ClearErr();
    EXPECT_EQ(VLIBCSzListFind(byCase.get(), "a"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    ClearErr();
    EXPECT_EQ(VLIBCSzListCaseFind(byByte.get(), "a"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCSzListFind(byByte.get(), "a"), 0);
    EXPECT_EQ(VLIBCSzListCaseFind(byCase.get(), "A"), 0);
}

// Items 0 and 1 are gaps. They read as "" but do not match a search for "", whereas an empty
// string that was pushed does, at index 5. With "dup" at 2 and 4 the lower index is returned.
TEST(SzList, FindInUnsortedListSkipsGapItemsAndReturnsTheFirstMatch) {
    SzList list(VLIBCSzListAlloc(0));
    ASSERT_EQ(VLIBCSzListInsert(list.addr(), 2, "dup"), 2);
    ASSERT_EQ(VLIBCSzListPush(list.addr(), "Dup"), 3);
    ASSERT_EQ(VLIBCSzListPush(list.addr(), "dup"), 4);
    EXPECT_EQ(VLIBCSzListFind(list.get(), ""), -1);
    EXPECT_EQ(VLIBCSzListFind(list.get(), "dup"), 2);
    EXPECT_EQ(VLIBCSzListFind(list.get(), "Dup"), 3);
    EXPECT_EQ(VLIBCSzListFind(list.get(), "du"), -1);
    EXPECT_EQ(VLIBCSzListCaseFind(list.get(), "DUP"), 2);
    ASSERT_EQ(VLIBCSzListPush(list.addr(), ""), 5);  // a stored empty string is an item
    EXPECT_EQ(VLIBCSzListFind(list.get(), ""), 5);
}

// The list starts as three gaps followed by "b", "C", "a". Sorting drops the gaps and gives back
// their 3 * 8 = 24 bytes of pointers.
TEST(SzList, SortCompactsAnUnsortedListAndChangingOrderSortsAgain) {
    SzList list(VLIBCSzListAlloc(0));
    ASSERT_EQ(VLIBCSzListInsert(list.addr(), 3, "b"), 3);
    ASSERT_EQ(VLIBCSzListPush(list.addr(), "C"), 4);
    ASSERT_EQ(VLIBCSzListPush(list.addr(), "a"), 5);
    int remain = list->nRemain;
    ASSERT_EQ(VLIBCSzListSort(list.get(), VLIBSZLIST_SORT_BYTE), 0);
    EXPECT_EQ(list->nSortType, VLIBSZLIST_SORT_BYTE);
    EXPECT_EQ(list->nRemain, remain + 3 * 8);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"C", "a", "b"}));

    // Byte order had "C" (0x43) first; ignoring case moves it behind "b".
    ASSERT_EQ(VLIBCSzListSort(list.get(), VLIBSZLIST_SORT_UNICODE_CASE), 0);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"a", "b", "C"}));
    EXPECT_EQ(VLIBCSzListCaseFind(list.get(), "c"), 2);

    ASSERT_EQ(VLIBCSzListSort(list.get(), VLIBSZLIST_SORT_NONE), 0);
    // With a sort order still in force "0" would go to index 0; landing at 3 shows that the type
    // was really switched off.
    EXPECT_EQ(VLIBCSzListPush(list.addr(), "0"), 3);  // appends again
}

// The list is filled unsorted so that the sort itself meets the invalid items. They come before
// all valid text and stand in byte order among themselves, 0xc3 before 0xff.
TEST(SzList, CaseSortKeepsInvalidUtf8ItemsInAConsistentPlace) {
    SzList list = ListOf({"b", "\xff\xfe", "A", "\xc3", "c"});
    ASSERT_EQ(VLIBCSzListSort(list.get(), VLIBSZLIST_SORT_UNICODE_CASE), 0);
    EXPECT_EQ(list->nItem, 5);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"\xc3", "\xff\xfe", "A", "b", "c"}));
}

// Gaps of both lists are left out and the second "c" of the other list is taken once. "A" is added
// beside "a" because unsorted lists are compared with case. The other list keeps its six items,
// gap included.
TEST(SzList, UnionAppendsTheMissingItemsToTheFirstList) {
    SzList first(VLIBCSzListAlloc(0));
    ASSERT_EQ(VLIBCSzListInsert(first.addr(), 1, "a"), 1);  // a gap item first
    ASSERT_EQ(VLIBCSzListPush(first.addr(), "b"), 2);
    SzList other(VLIBCSzListAlloc(0));
    ASSERT_EQ(VLIBCSzListInsert(other.addr(), 1, "c"), 1);
    for (const char* item : {"b", "c", "d", "A"}) ASSERT_GE(VLIBCSzListPush(other.addr(), item), 0);

    VLIBSZLIST* result = VLIBCSzListOr(first.addr(), other.get(), 0);
    EXPECT_EQ(result, first.get());
    EXPECT_EQ(Items(first.get()), (std::vector<std::string>{"a", "b", "c", "d", "A"}));
    EXPECT_EQ(other->nItem, 6);
    ExpectSound(first.get());
}

// With the flag, the result is a separate block that the caller owns, hence the holder around it.
// Without the flag, the result is the first list itself and must not get a second owner.
TEST(SzList, UnionWithNewFlagLeavesTheFirstListAlone) {
    SzList first = ListOf({"a", "b"});
    SzList other = ListOf({"b", "c"});
    VLIBSZLIST* before = first.get();
    SzList result(VLIBCSzListOr(first.addr(), other.get(), VLIBSZLIST_OR_NEW));
    ASSERT_TRUE(result);
    EXPECT_NE(result.get(), first.get());
    EXPECT_EQ(first.get(), before);
    EXPECT_EQ(Items(first.get()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Items(result.get()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(result->nSize, 512);  // the used bytes of both are far below the minimum
}

// "c" is in both lists and "b" is twice in the other one, yet each appears once in the result. The
// second call merges into the first list itself and must give the same items.
TEST(SzList, UnionOfSortedListsIsSortedAndTakesEqualItemsOnce) {
    SzList first = ListOf({"e", "a", "c"}, VLIBSZLIST_SORT_BYTE);
    SzList other = ListOf({"d", "c", "b", "b"}, VLIBSZLIST_SORT_BYTE);
    SzList fresh(VLIBCSzListOr(first.addr(), other.get(), VLIBSZLIST_OR_NEW));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->nSortType, VLIBSZLIST_SORT_BYTE);
    EXPECT_EQ(Items(fresh.get()), (std::vector<std::string>{"a", "b", "c", "d", "e"}));

    ASSERT_EQ(VLIBCSzListOr(first.addr(), other.get(), 0), first.get());
    EXPECT_EQ(first->nSortType, VLIBSZLIST_SORT_BYTE);
    EXPECT_EQ(Items(first.get()), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(VLIBCSzListFind(first.get(), "d"), 3);
}

// Where items match, the first list's spelling stays: "Apple" and not "APPLE". "straße" and
// "STRASSE" match because ß becomes SS in upper case.
TEST(SzList, UnionOfCaseSortedListsComparesWithoutCase) {
    SzList first = ListOf({"Apple", "cherry"}, VLIBSZLIST_SORT_UNICODE_CASE);
    SzList other = ListOf({"APPLE", "Banana", "STRASSE"}, VLIBSZLIST_SORT_UNICODE_CASE);
    ASSERT_EQ(VLIBCSzListPush(first.addr(), "straße"), 2);
    ASSERT_NE(VLIBCSzListOr(first.addr(), other.get(), 0), nullptr);
    EXPECT_EQ(Items(first.get()),
              (std::vector<std::string>{"Apple", "Banana", "cherry", "straße"}));
    EXPECT_EQ(first->nSortType, VLIBSZLIST_SORT_UNICODE_CASE);
}

// The first list's order decides: the unsorted items "z", "a", "m" end up in byte order, and "m"
// is not doubled.
TEST(SzList, UnionWithOnlyTheFirstSortedSortsTheResult) {
    SzList first = ListOf({"m", "b"}, VLIBSZLIST_SORT_BYTE);
    SzList other = ListOf({"z", "a", "m"});
    ASSERT_NE(VLIBCSzListOr(first.addr(), other.get(), 0), nullptr);
    EXPECT_EQ(first->nSortType, VLIBSZLIST_SORT_BYTE);
    EXPECT_EQ(Items(first.get()), (std::vector<std::string>{"a", "b", "m", "z"}));
}

// The 200 items need 210 + 1980 + 2300 = 4490 bytes with their pointers, far beyond the first
// list's 480, so its block must be replaced. Comparing result with first.get() shows that the new
// address was written back through addr().
TEST(SzList, UnionGrowsTheFirstListAndStoresTheNewBlock) {
    SzList first = ListOf({"x"});
    SzList other(VLIBCSzListAlloc(0));
    std::vector<std::string> expect{"x"};
    for (int i = 0; i < 200; ++i) {
        expect.push_back("other-item-" + std::to_string(i));
        ASSERT_GE(VLIBCSzListPush(other.addr(), expect.back().c_str()), 0);
    }
    VLIBSZLIST* result = VLIBCSzListOr(first.addr(), other.get(), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result, first.get());
    EXPECT_EQ(Items(first.get()), expect);
    ExpectSound(first.get());
}

// Two lists sorted by different rules have no common order to merge by, so the union is refused.
TEST(SzList, UnionRefusesMissingListsAndMixedSortOrders) {
    SzList byByte = ListOf({"a"}, VLIBSZLIST_SORT_BYTE);
    SzList byCase = ListOf({"a"}, VLIBSZLIST_SORT_UNICODE_CASE);
    VLIBSZLIST* none = nullptr;
    ClearErr();
    EXPECT_EQ(VLIBCSzListOr(byByte.addr(), byCase.get(), 0), nullptr);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCSzListOr(byByte.addr(), nullptr, 0), nullptr);
    EXPECT_EQ(VLIBCSzListOr(&none, byByte.get(), 0), nullptr);
    EXPECT_EQ(VLIBCSzListOr(nullptr, byByte.get(), 0), nullptr);
}

// Source and target are the same block here; each item is already present, so nothing is added.
TEST(SzList, UnionWithItselfChangesNothing) {
    SzList list = ListOf({"a", "b"});
    EXPECT_EQ(VLIBCSzListOr(list.addr(), list.get(), 0), list.get());
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"a", "b"}));
}

// "a, bb, ccc" is 10 characters long, so 11 bytes hold it with its NUL, while with 10 bytes the
// length reaches the size and the join fails.
TEST(SzList, JoinStopsWhenTheRunningLengthReachesTheBuffer) {
    SzList list = ListOf({"a", "bb", "ccc"});
    char buf[32];
    EXPECT_EQ(VLIBCSzListDump2Str(list.get(), ", ", buf, 11), 10);
    EXPECT_STREQ(buf, "a, bb, ccc");

    ClearErr();
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(VLIBCSzListDump2Str(list.get(), ", ", buf, 10), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_STRING_TOO_LONG);
    // Reading the slot a second time shows that a read does not clear it, and pins the code's
    // numeric value.
    EXPECT_EQ(VLIBCErrGet(), 0xBF00u);
    EXPECT_STREQ(buf, "a, bb");  // the items joined so far
    EXPECT_EQ(buf[9], '\0');     // cleared to its full size
    EXPECT_EQ(buf[10], 'X');     // and not beyond

    EXPECT_EQ(VLIBCSzListDump2Str(list.get(), "", buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "abbccc");
}

// A buffer of size 0 is refused because not even the NUL fits. An empty list in a one-byte buffer
// succeeds with length 0.
TEST(SzList, JoinRefusesMissingArguments) {
    SzList list = ListOf({"a"});
    char buf[8];
    ClearErr();
    EXPECT_EQ(VLIBCSzListDump2Str(nullptr, ",", buf, sizeof buf), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCSzListDump2Str(list.get(), nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(VLIBCSzListDump2Str(list.get(), ",", nullptr, 8), -1);
    EXPECT_EQ(VLIBCSzListDump2Str(list.get(), ",", buf, 0), -1);
    SzList empty(VLIBCSzListAlloc(0));
    EXPECT_EQ(VLIBCSzListDump2Str(empty.get(), ",", buf, 1), 0);
    EXPECT_STREQ(buf, "");
}

}  // namespace
