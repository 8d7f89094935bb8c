/*
 * Compares the store's index with the data derived from it and with the files in the content
 * folder, and counts what disagrees. SQLite's own check runs first, then the objects' packed
 * fields, the listing blocks, the content records with their files, and last the files without a
 * record. The objects pass also gathers the block numbers that the block pass goes through. With
 * repair, derived data is mended as it is met, while damage to objects is just reported.
 */
#include "admin/stores/sqlite/storecheck.h"

#include <set>

#include <sys/stat.h>

namespace ostrelo::admin {

StoreCheck checkStore(CacheStore &store, bool repair)
{
    StoreCheck r;
    Database &db = store.db();
    {
        Statement q(db, "PRAGMA integrity_check");
        while (q.step()) {
            const std::string_view line = q.textAt(0);
            // SQLite answers with the single row "ok" when it finds nothing; otherwise each row
            // describes one problem.
            if (line == "ok")
                continue;
            r.findings.push_back("The index is damaged: " + std::string(line));
            ++r.objects;
        }
    }

    // The objects' own fields, and the blocks that list them.
    std::set<std::int64_t> blocks;
    {
        Statement q(db, "SELECT id, listing FROM objects ORDER BY id");
        while (q.step()) {
            const auto id = static_cast<std::int32_t>(q.int64At(0));
            ListingFields f;
            const std::string_view packed = q.blobAt(1);
            if (!f.unpack(packed.data(), packed.size())) {
                r.findings.push_back("Cache object " + std::to_string(id) + " has no valid listing fields");
                ++r.objects;
            }
            // Added even when the fields did not unpack, so the block of a damaged object is still
            // visited below.
            blocks.insert(listing::blockOf(id));
        }
    }
    {
        // Blocks that have a row but no object would be missed by the pass above; the set joins
        // both sources and drops duplicates.
        Statement q(db, "SELECT block FROM listing_blocks");
        while (q.step())
            blocks.insert(q.int64At(0));
    }
    for (const std::int64_t block : blocks) {
        std::string expected;
        try {
            expected = store.expectedListingBlock(block);
        } catch (const AdminError &) {
            continue;  // a damaged object, reported above; its block cannot be made
        }
        Statement q(db, "SELECT entries FROM listing_blocks WHERE block = ?1");
        q.bind(1, block);
        const bool present = q.step();
        // A block without a row is right only when nothing is expected in it; a row that is
        // present must match byte for byte.
        const bool agrees = present ? q.blobAt(0) == expected : expected.empty();
        // Ends the read of the row before rebuildListingBlock may write that same block.
        q.reset();
        if (agrees)
            continue;
        ++r.derived;
        std::string line = "Listing block " + std::to_string(block) + " does not agree with the objects";
        if (repair) {
            store.rebuildListingBlock(block);
            ++r.repaired;
            line += ": made anew";
        }
        r.findings.push_back(line);
    }

    // Content records and their files.
    std::vector<std::int64_t> unused;
    {
        Statement q(db, "SELECT c.id, c.size, EXISTS(SELECT 1 FROM objects o WHERE o.content_id = c.id) FROM contents c");
        while (q.step()) {
            const std::int64_t id = q.int64At(0), size = q.int64At(1);
            if (!q.int64At(2)) {
                // Such a record is itself the fault, so its file is not examined and cannot be
                // counted as damage to an object.
                unused.push_back(id);
                continue;
            }
            struct stat st {};
            const std::string file = store.contentFile(id).string();
            if (::stat(file.c_str(), &st) != 0) {
                r.findings.push_back("The content file '" + file + "' is missing");
                ++r.objects;
            } else if (!S_ISREG(st.st_mode) || st.st_size != size) {
                r.findings.push_back("The content file '" + file + "' holds " + std::to_string(st.st_size) +
                                     " bytes instead of " + std::to_string(size));
                ++r.objects;
            }
        }
    }
    if (!unused.empty()) {
        r.derived += unused.size();
        std::string line = std::to_string(unused.size()) + " content records are used by no object";
        if (repair) {
            WriteTransaction tx(db);
            // The NOT EXISTS in the DELETE asks again inside the transaction, so a record that an
            // object has come to use since the query above is kept.
            for (const std::int64_t id : unused)
                Statement(db, "DELETE FROM contents WHERE id = ?1 AND NOT EXISTS(SELECT 1 FROM objects WHERE content_id = ?1)")
                    .bind(1, id)
                    .run();
            tx.commit();
            store.noteChange();
            r.repaired += unused.size();
            line += ": removed";
        }
        r.findings.push_back(line);
    }
    // Files the index does not name: after the records above, so their files count here.
    const size_t leftovers = store.removeLeftovers(true, !repair);
    if (leftovers > 0) {
        r.derived += leftovers;
        std::string line = std::to_string(leftovers) + " files in the content folder are named by no record";
        if (repair) {
            r.repaired += leftovers;
            line += ": removed";
        }
        r.findings.push_back(line);
    }
    return r;
}

}  // namespace ostrelo::admin
