// Random sequences of the public graph operations checked against a plain
// reference model after every step: nodes, micro buffers, strings, texts,
// weak references, references of every kind (lists paired with lists, a
// single paired with a single, a list that is its own inverse) with edge
// metadata, aliases, expiry and ticks, cursors and walks, and calls the
// library must refuse without changing anything. Every so often the database
// is saved, loaded into a fresh one and compared with the model and by range
// hashes. A failure names the seed and the step: rerun it with
// WEXIL_MODEL_SEED=<seed>. WEXIL_LONG_TESTS=1 runs more and longer sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "store/db.hpp"
#include "store/expire.hpp"
#include "reliability_util.hpp"

namespace {

using namespace rel;

// These type numbers index the database's types and are also the first half of the model's keys,
// so every A node sorts before every B node in Model::nodes.
constexpr uint16_t TA = 1, TB = 2;
// Ids 1..20 of each of the first three blocks (a type has 2^32 / capacity
// blocks, so the capacity stays large).
constexpr uint32_t BCAP = 1u << 16, PER_BLOCK = 20, NR_BLOCKS = 3;
// Maps a draw of 0..59 to an id: 0 gives 1, 19 gives 20, 20 gives 65537 (first id of the second
// block) and 59 gives 131092. The result is never 0, which leaves 0 free to mean "no node"
// throughout the model.
constexpr uint32_t id_at(uint32_t i) { return (i / PER_BLOCK) * BCAP + 1 + i % PER_BLOCK; }
namespace af {
// Field numbers of type A. They are positions in the schema, so their order must stay that of the
// builder calls in a_schema(); nothing checks the two against one another at compile time.
enum : uint8_t { MB, NAME, TEXT, WEAK, WEAKS, ALIAS, ALIASES, TAGS, OWNER, FRIENDS, NR };
}
namespace bf {
// Field numbers of type B, in the order of the builder calls in b_schema().
enum : uint8_t { TAGGED, OWNED, MB, NR };
}
namespace mf {
// Field numbers inside the metadata of a TAGS edge, in the order in which a_schema() builds the
// edge schema. NR doubles as the first number out of range, which one_step uses for a write that
// must be refused.
enum : uint8_t { MB, NOTE, WEAKS, NR };
}
// Capacities in bytes of the micro buffers of A, B and the edge metadata. The schemas and the
// model's padding both use them, so a change here reaches the two together.
constexpr uint16_t A_MB = 4, B_MB = 2, M_MB = 2;

// The edge schema is serialised first because its bytes are embedded in the TAGS field. Both ends
// of a reference have to name one another: TAGS names bf::TAGGED and b_schema() answers with
// af::TAGS, OWNER and OWNED do the same, and FRIENDS names itself, which makes it its own inverse.
SchemaBuf a_schema() {
    Bytes edge = SchemaBuf(0, mf::NR, 0).micro_buffer(M_MB).string(0).weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, TA).bytes();
    return SchemaBuf(BCAP, af::NR, 1)
        .micro_buffer(A_MB)
        .string(0)
        .text()
        .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCE, TA)
        .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, TB)
        .alias()
        .aliases()
        .ref(WEXIL_FIELD_TYPE_REFERENCES, TB, bf::TAGGED, 0, edge)
        .ref(WEXIL_FIELD_TYPE_REFERENCE, TB, bf::OWNED)
        .ref(WEXIL_FIELD_TYPE_REFERENCES, TA, af::FRIENDS);
}
// The other ends of A's TAGS and OWNER. The last constructor argument is 0 where A passes 1, and
// the model follows that: B's micro buffer reads as empty until it is first set, while A's starts
// as zero bytes.
SchemaBuf b_schema() {
    return SchemaBuf(BCAP, bf::NR, 0)
        .ref(WEXIL_FIELD_TYPE_REFERENCES, TA, af::TAGS)
        .ref(WEXIL_FIELD_TYPE_REFERENCE, TA, af::OWNER)
        .micro_buffer(B_MB);
}

using Key = std::pair<uint16_t, uint32_t>; // type, id

// That an entry exists is itself part of the expected state: compare() wants a null metadata
// pointer for an edge without a Meta, and a non-null one for an edge that has it, even if some
// members here are still empty.
struct Meta {
    std::string mb, note; // mb: M_MB bytes once set
    std::vector<uint32_t> weaks;
};
// The expected state of one node of either type; members that its type does not use stay empty.
// Weak ids may name nodes that do not exist and may repeat, whereas the reference lists hold
// existing nodes, each once.
struct MNode {
    std::string mb;                     // the micro buffer's bytes (always there for A, a fixed field)
    std::string name;                   // A: the string's wire form, "" when none
    std::vector<std::pair<uint8_t, std::string>> text; // A: entries in order
    uint32_t weak = 0;
    std::vector<uint32_t> weaks;
    std::vector<uint32_t> list_a, list_b; // A: TAGS, FRIENDS; B: TAGGED (list_a)
    uint32_t single = 0;                  // A: OWNER, B: OWNED
};

// The reference model. References are kept on both ends, so a change to one end must be made on
// the other in the same call. Ordered maps matter here: walking nodes gives ids in ascending order
// within a type, which the cursor rule in del() and the expected node walks rely on.
struct Model {
    std::map<Key, MNode> nodes;
    // The key is (A id, B id) whichever side wrote the metadata, since both ends of the edge share
    // it.
    std::map<std::pair<uint32_t, uint32_t>, Meta> meta; // (A id, B id) of a TAGS edge with metadata written
    std::map<std::string, uint32_t> alias, aliases;     // name -> id, per set
    // A node may be queued several times, and an id without a node may be queued too. Deleting a
    // node leaves its entries here until their time comes, and the library's count is expected to
    // agree.
    std::deque<std::tuple<int64_t, uint16_t, uint32_t>> expiry; // in queue order
    // A cursor that has run out of nodes stays in the map with 0: it still occupies its id and
    // still counts towards the limit per type.
    std::map<uint16_t, std::map<int, uint32_t>> cursors;          // type -> cursor id -> node id (0: nowhere)

    bool has(uint16_t t, uint32_t id) const { return nodes.count({t, id}) != 0; }
    // Throws if the node is missing, so a caller has to know it exists.
    MNode &n(uint16_t t, uint32_t id) { return nodes.at({t, id}); }

    // An existing node keeps all its values. A new A node starts with four zero bytes in its micro
    // buffer and a new B node with an empty one, which is what raw() returns for each.
    void upsert(uint16_t t, uint32_t id) {
        if (has(t, id)) return;
        MNode m;
        if (t == TA) m.mb.assign(A_MB, '\0');
        nodes[{t, id}] = m;
    }
    // Keeps the order of the ids that remain, as the lists are compared in order. An id that is
    // not in the list changes nothing.
    static void erase_id(std::vector<uint32_t> &v, uint32_t id) { v.erase(std::remove(v.begin(), v.end(), id), v.end()); }

    // Removes the TAGS edge a -> b on both sides, with its metadata.
    void untag(uint32_t a, uint32_t b) {
        // Both nodes must still be in the map, which is why del() drops the edges before it erases
        // the node.
        erase_id(n(TA, a).list_a, b);
        erase_id(n(TB, b).list_a, a);
        meta.erase({a, b});
    }
    // Takes the A end and finds the B end from it; a node without an owner is left as it is. To
    // free a B node, pass the A id held in its single member.
    void unown(uint32_t a) {
        uint32_t b = n(TA, a).single;
        if (!b) return;
        n(TA, a).single = 0;
        n(TB, b).single = 0;
    }
    // Both ends use list_b because FRIENDS is its own inverse.
    void unfriend(uint32_t a, uint32_t b) {
        erase_id(n(TA, a).list_b, b);
        erase_id(n(TA, b).list_b, a);
    }
    // Aliases belong to A alone, so del() calls this for that type only. Erasing inside the loop
    // continues from the iterator that erase returns, since the erased one is no longer valid.
    void del_aliases_of(uint32_t id) {
        for (auto *set : {&alias, &aliases})
            for (auto it = set->begin(); it != set->end();) it = it->second == id ? set->erase(it) : std::next(it);
    }
    // Drops the references from both sides, then the aliases, then the node, and moves the cursors
    // last. Weak references that name the node are left in place and keep its id, and so are its
    // expiry entries.
    void del(uint16_t t, uint32_t id) {
        MNode &m = n(t, id);
        if (t == TA) {
            // Loops over a copy because untag() erases from the very list being walked; the same
            // holds for the other lists below.
            for (uint32_t b : std::vector<uint32_t>(m.list_a)) untag(id, b);
            unown(id);
            for (uint32_t f : std::vector<uint32_t>(m.list_b)) unfriend(id, f);
            del_aliases_of(id);
        } else {
            for (uint32_t a : std::vector<uint32_t>(m.list_a)) untag(a, id);
            if (m.single) unown(m.single);
        }
        nodes.erase({t, id});
        // Cursors on it move to the next node of the type, or nowhere.
        uint32_t next = 0;
        // The key is already erased, so upper_bound finds the node that followed it. With A nodes
        // 3 and 7 and B node 1, deleting A:3 sends its cursors to 7; deleting A:7 finds B:1, whose
        // type differs, so they go to 0.
        auto it = nodes.upper_bound({t, id});
        if (it != nodes.end() && it->first.first == t) next = it->first.second;
        for (auto &[cid, on] : cursors[t])
            if (on == id) on = next;
    }
    // Takes the due entries out of the queue first and deletes afterwards, earliest time first and
    // in queue order for equal times. An entry is due at its own time: with now at 20, entries for
    // 12 and 20 go and one for 25 stays.
    void tick(int64_t now) {
        std::vector<std::tuple<int64_t, uint16_t, uint32_t>> due;
        for (auto it = expiry.begin(); it != expiry.end();) {
            if (std::get<0>(*it) <= now) {
                due.push_back(*it);
                it = expiry.erase(it);
            } else {
                ++it;
            }
        }
        std::stable_sort(due.begin(), due.end(), [](auto &x, auto &y) { return std::get<0>(x) < std::get<0>(y); });
        // The node may be gone already, or may never have existed, for instance when it was queued
        // twice; such an entry is used up without effect.
        for (auto &[time, t, id] : due)
            if (has(t, id)) del(t, id);
    }
    // Removes one entry, the earliest of this node, and leaves later ones queued. Times 30, 12, 12
    // become 30, 12: the strict comparison picks the first of two equal times. Without an entry
    // nothing happens.
    void cancel(uint16_t t, uint32_t id) {
        auto best = expiry.end();
        for (auto it = expiry.begin(); it != expiry.end(); ++it)
            if (std::get<1>(*it) == t && std::get<2>(*it) == id && (best == expiry.end() || std::get<0>(*it) < std::get<0>(*best)))
                best = it;
        if (best != expiry.end()) expiry.erase(best);
    }
};

// ---- Reading the database -------------------------------------------------------------

std::string raw(WexilFields *f, const WexilFieldSchema *fs) {
    // Missing storage and a value of length zero both come back as an empty string, so the model
    // needs no separate mark for "not set".
    WexilFieldsPointer r = wexil_fields_get_raw2(f, fs);
    return r.len && r.base ? std::string(reinterpret_cast<char *>(r.base + r.off), r.len) : std::string();
}
// Copies the ids out in stored order, duplicates included; a count of zero gives an empty vector.
std::vector<uint32_t> weak_ids(WexilNodeWeakReferences w) { return std::vector<uint32_t>(w.refs, w.refs + w.nr_refs); }

// Runs one random sequence. Each step applies one operation to the library and to the model and
// then compares the two in full, so a difference shows up at the step that caused it. All choices
// come from rng_, hence adding, removing or reordering a draw changes what every later step of a
// seed does.
class ModelRun {
public:
    explicit ModelRun(uint64_t seed) : rng_(seed), seed_(seed) {}
    // A failed ASSERT returns early from run(), so the database is released here rather than at
    // its end.
    ~ModelRun() { wexil_db_destroy(db_); }

    // save_every must not be 0, as it is used as a divisor. With 600 steps and 100, the database
    // is saved and loaded six times, at steps 100, 200 and so on up to 600.
    void run(unsigned steps, unsigned save_every) {
        db_ = wexil_db_create();
        ASSERT_EQ(wexil_db_create_type(db_, TA, a_.data(), a_.size()), 0);
        ASSERT_EQ(wexil_db_create_type(db_, TB, b_.data(), b_.size()), 0);
        for (step_ = 1; step_ <= steps; step_++) {
            // Some operations find nothing to work on and leave before naming themselves; clearing
            // the text keeps a message from blaming the previous step's operation.
            last_.clear();
            // An ASSERT inside a called function returns from that function alone. This wrapper is
            // what stops the sequence, so that no later step runs on a database and a model that
            // have already parted.
            ASSERT_NO_FATAL_FAILURE(one_step()) << where();
            ASSERT_NO_FATAL_FAILURE(compare(db_, true)) << where();
            if (step_ % save_every == 0) {
                ASSERT_NO_FATAL_FAILURE(round_trip()) << where() << " (saved and loaded)";
            }
        }
    }

private:
    std::string where() const {
        return "seed " + std::to_string(seed_) + " step " + std::to_string(step_) + ": " + last_;
    }
    // Without a second argument the lookup uses the database under test; round_trip() passes the
    // loaded copy, whose type entries are its own.
    WexilTypeEntry *te(uint16_t t, WexilDb *db = nullptr) { return wexil_get_type_by_index(db ? db : db_, t); }
    WexilFieldSchema *fs(uint16_t t, uint8_t f, WexilDb *db = nullptr) { return wexil_get_fs_by_te_field(te(t, db), f); }
    // The id may or may not have a node. Sixty ids per type are few enough for random operations
    // to keep meeting the same nodes.
    uint32_t any_id() { return id_at(rng_.below(PER_BLOCK * NR_BLOCKS)); }
    // An existing node of the type (or 0 when there is none).
    uint32_t live(uint16_t t) {
        // Collected in id order from the model, not from the library, so a choice depends on the
        // seed and the expected state alone.
        std::vector<uint32_t> ids;
        for (auto &[k, v] : m_.nodes)
            if (k.first == t) ids.push_back(k.second);
        return ids.empty() ? 0 : ids[rng_.below(ids.size())];
    }
    WexilNode *node(uint16_t t, uint32_t id) { return wexil_find_node(te(t), id); }
    // Asks for at least one character, mostly for up to 12 and now and then for up to 300, so that
    // both short and longer values are written and replace one another.
    std::string payload() { return noise_text(rng_, 1 + rng_.below(rng_.chance(10) ? 300 : 12)); }
    Bytes value(uint8_t lang = 0) { return wire(lang, payload(), uint32_t(rng_.next())); }

    // Picks one operation for this step. The pattern in each case is the same: describe it in
    // last_, call the library, assert the return code that the model's present state predicts,
    // then change the model. The prediction must be made before the model changes. Numbers 27 to
    // 29 have no case of their own and reach the default, the refused calls.
    void one_step() {
        // Some nodes first, so that the other operations find some.
        unsigned op = m_.nodes.size() < 8 ? 0 : rng_.below(30);
        uint32_t a = live(TA), b = live(TB);
        // Operations from 2 upwards may use a and b without checking them, because this line turns
        // the step into an upsert whenever either type has no node.
        if (op >= 2 && (!a || !b)) op = 0;
        WexilDb *db = db_;
        switch (op) {
        case 0:
        case 1: { // upsert
            // The id is drawn from all sixty, so this also hits existing nodes, which must keep
            // their values.
            uint16_t t = rng_.chance(60) ? TA : TB;
            uint32_t id = any_id();
            last_ = "upsert " + std::to_string(t) + ":" + std::to_string(id);
            WexilNode *n = wexil_upsert_node(te(t), id);
            ASSERT_NE(n, nullptr);
            ASSERT_EQ(wexil_get_node_id(n), id);
            m_.upsert(t, id);
            break;
        }
        case 2: { // delete
            uint16_t t = rng_.chance(60) ? TA : TB;
            uint32_t id = t == TA ? a : b;
            last_ = "delete " + std::to_string(t) + ":" + std::to_string(id);
            wexil_del_node(db, te(t), node(t, id));
            m_.del(t, id);
            break;
        }
        case 3: { // micro buffer, sometimes too long
            uint16_t t = rng_.chance(70) ? TA : TB;
            uint32_t id = t == TA ? a : b;
            uint16_t cap = t == TA ? A_MB : B_MB;
            // For A, with a capacity of 4, the cut is at 1 to 6 bytes, so lengths 5 and 6 test the
            // refusal; for B it is at 1 to 4 against a capacity of 2. A shorter payload stays as
            // it is.
            std::string v = payload().substr(0, 1 + rng_.below(cap + 2));
            last_ = "set mb " + std::to_string(t) + ":" + std::to_string(id) + " len " + std::to_string(v.size());
            int rc = wexil_fields_set(db, node(t, id), fs(t, t == TA ? uint8_t(af::MB) : uint8_t(bf::MB)), v.data(), v.size());
            // A value that is too long must be refused whole, not cut: the model keeps the old
            // bytes and the comparison after the step checks them.
            if (v.size() > cap) {
                ASSERT_EQ(rc, WEXIL_EINVAL);
            } else {
                ASSERT_EQ(rc, 0);
                // A shorter value is padded with zeros and keeps nothing of the old one: writing
                // "ab" over "wxyz" in A's buffer reads back as "ab" and two zero bytes.
                v.resize(cap, '\0');
                m_.n(t, id).mb = v;
            }
            break;
        }
        case 4: { // string
            // The model keeps the whole wire form, not just the characters, because raw() reads
            // back all the stored bytes.
            Bytes v = value();
            last_ = "set name " + std::to_string(a);
            ASSERT_EQ(wexil_fields_set(db, node(TA, a), fs(TA, af::NAME), v.data(), v.size()), 0);
            m_.n(TA, a).name.assign(v.begin(), v.end());
            break;
        }
        case 5: { // text entry of one of three languages
            const uint8_t langs[] = {WEXIL_LANG_EN, WEXIL_LANG_DE, WEXIL_LANG_FR};
            uint8_t lang = langs[rng_.below(3)];
            Bytes v = value(lang);
            last_ = "set text " + std::to_string(a) + " lang " + std::to_string(lang);
            ASSERT_EQ(wexil_fields_set_text(node(TA, a), fs(TA, af::TEXT), v.data(), v.size()), 0);
            // A second write in the same language replaces that entry where it is; a new language
            // is added at the end.
            auto &text = m_.n(TA, a).text;
            auto it = std::find_if(text.begin(), text.end(), [&](auto &e) { return e.first == lang; });
            if (it != text.end())
                it->second.assign(v.begin(), v.end());
            else
                text.emplace_back(lang, std::string(v.begin(), v.end()));
            break;
        }
        case 6: { // weak reference
            // The target need not exist, and 0 stands for no reference, so this case also clears
            // the field.
            WexilNodeWeakReference w{rng_.chance(10) ? 0 : any_id()};
            last_ = "set weak " + std::to_string(a);
            ASSERT_EQ(wexil_fields_set(db, node(TA, a), fs(TA, af::WEAK), &w, sizeof w), 0);
            m_.n(TA, a).weak = w.dst_id;
            break;
        }
        case 7: { // weak references appended
            // Draws 0 to 3 ids, so a set of zero bytes is tried too and must succeed without a
            // change. Setting this field appends to what is there, and repeated ids are kept.
            std::vector<uint32_t> ids(rng_.below(4));
            for (uint32_t &i : ids) i = any_id();
            last_ = "add weaks " + std::to_string(a);
            ASSERT_EQ(wexil_fields_set(db, node(TA, a), fs(TA, af::WEAKS), ids.data(), ids.size() * 4), 0);
            auto &w = m_.n(TA, a).weaks;
            w.insert(w.end(), ids.begin(), ids.end());
            break;
        }
        case 8: { // delete a value of any kind but aliases
            // The alias fields are left out here; a field delete on ALIASES is tried among the
            // refused calls instead.
            const uint8_t fields[] = {af::MB, af::NAME, af::TEXT, af::WEAK, af::WEAKS, af::TAGS, af::OWNER, af::FRIENDS};
            uint8_t f = fields[rng_.below(sizeof fields)];
            last_ = "delete field " + std::to_string(f) + " of " + std::to_string(a);
            ASSERT_EQ(wexil_fields_del(db, node(TA, a), fs(TA, f)), 0);
            // Deleting a reference field has to remove the other end as well, hence the calls to
            // the model's two-sided helpers on copies of the lists. The micro buffer of A goes
            // back to zero bytes, not to empty.
            MNode &n = m_.n(TA, a);
            switch (f) {
            case af::MB: n.mb.assign(A_MB, '\0'); break;
            case af::NAME: n.name.clear(); break;
            case af::TEXT: n.text.clear(); break;
            case af::WEAK: n.weak = 0; break;
            case af::WEAKS: n.weaks.clear(); break;
            case af::TAGS:
                for (uint32_t x : std::vector<uint32_t>(n.list_a)) m_.untag(a, x);
                break;
            case af::OWNER: m_.unown(a); break;
            case af::FRIENDS:
                for (uint32_t x : std::vector<uint32_t>(n.list_b)) m_.unfriend(a, x);
                break;
            }
            break;
        }
        case 9:
        case 10: { // TAGS insert at a position
            auto &list = m_.n(TA, a).list_a;
            // An index of -1 appends. The other draws run from 0 to size + 1, so for a list of 3
            // the values 3 and 4 lie past the last element and must append as well.
            ptrdiff_t index = rng_.chance(40) ? -1 : ptrdiff_t(rng_.below(list.size() + 2));
            last_ = "tag " + std::to_string(a) + " -> " + std::to_string(b) + " at " + std::to_string(index);
            int rc = wexil_fields_references_insert(db, node(TA, a), fs(TA, af::TAGS), index, 0, te(TB), node(TB, b), nullptr);
            // A pair is linked at most once. A second insert is refused whatever its index, and
            // the existing entry keeps its position.
            if (std::count(list.begin(), list.end(), b)) {
                ASSERT_EQ(rc, WEXIL_EEXIST);
                break;
            }
            ASSERT_EQ(rc, 0);
            size_t at = index < 0 || size_t(index) >= list.size() ? list.size() : size_t(index);
            list.insert(list.begin() + ptrdiff_t(at), b);
            // The index applies to the side that was called; the other side gets the new entry at
            // its end.
            m_.n(TB, b).list_a.push_back(a);
            break;
        }
        case 11: { // TAGS from the other side
            // The same edge made from B: now B's list is the one called, and A's TAGS gets the
            // entry at its end.
            auto &list = m_.n(TB, b).list_a;
            last_ = "tagged " + std::to_string(b) + " <- " + std::to_string(a);
            int rc = wexil_fields_references_insert(db, node(TB, b), fs(TB, bf::TAGGED), -1, 0, te(TA), node(TA, a), nullptr);
            if (std::count(list.begin(), list.end(), a)) {
                ASSERT_EQ(rc, WEXIL_EEXIST);
                break;
            }
            ASSERT_EQ(rc, 0);
            list.push_back(a);
            m_.n(TA, a).list_a.push_back(b);
            break;
        }
        case 12: { // TAGS removal
            uint32_t x = rng_.chance(80) && !m_.n(TA, a).list_a.empty()
                             ? m_.n(TA, a).list_a[rng_.below(m_.n(TA, a).list_a.size())]
                             : b;
            last_ = "untag " + std::to_string(a) + " -> " + std::to_string(x);
            int rc = wexil_fields_del_ref(db, node(TA, a), fs(TA, af::TAGS), x);
            // Removing an id that is not in the list is accepted with 0. WEXIL_ENOENT is allowed
            // just when the list is empty, where 0 is fine too; a refusal with entries present is
            // a failure.
            ASSERT_TRUE(rc == 0 || (rc == WEXIL_ENOENT && m_.n(TA, a).list_a.empty())) << rc;
            if (std::count(m_.n(TA, a).list_a.begin(), m_.n(TA, a).list_a.end(), x)) m_.untag(a, x);
            break;
        }
        case 13: { // TAGS move and swap
            auto &list = m_.n(TA, a).list_a;
            // With fewer than two entries there is nothing to reorder and the step passes without
            // a call.
            if (list.size() < 2) break;
            size_t i = rng_.below(list.size()), j = rng_.below(list.size());
            if (rng_.chance(50)) {
                last_ = "move tag " + std::to_string(a) + " " + std::to_string(i) + " -> " + std::to_string(j);
                ASSERT_EQ(wexil_fields_references_move(node(TA, a), fs(TA, af::TAGS), ptrdiff_t(i), ptrdiff_t(j)), 0);
                uint32_t v = list[i];
                list.erase(list.begin() + ptrdiff_t(i));
                // The target index counts in the list after the removal: moving 0 to 2 in 5, 6, 7,
                // 8 leaves 6, 7, 8 and then gives 6, 7, 5, 8. The last index is still valid, as it
                // equals the shortened length. Order on B's side does not change.
                list.insert(list.begin() + ptrdiff_t(j), v);
            } else {
                last_ = "swap tags " + std::to_string(a) + " " + std::to_string(i) + " " + std::to_string(j);
                ASSERT_EQ(wexil_fields_references_swap(node(TA, a), fs(TA, af::TAGS), i, j), 0);
                std::swap(list[i], list[j]);
            }
            break;
        }
        case 14: { // edge metadata, through either side
            auto &list = m_.n(TA, a).list_a;
            if (list.empty()) break;
            uint32_t x = list[rng_.below(list.size())];
            // Writing sometimes from B matters because compare() reads the metadata from A's side
            // alone, which shows that both ends reach the same data.
            bool from_b = rng_.chance(30);
            WexilNode *owner = from_b ? node(TB, x) : node(TA, a);
            const WexilFieldSchema *f = from_b ? fs(TB, bf::TAGGED) : fs(TA, af::TAGS);
            WexilNodeReferences *refs = wexil_fields_get_references(db, owner, f);
            ASSERT_NE(refs, nullptr);
            // Finds the entry of this edge in the chosen owner's list by the id at its far end: a
            // when starting from B, x when starting from A. The model says the edge exists, so not
            // finding it is a failure.
            WexilNodeReference *slot = nullptr;
            for (uint32_t k = 0; k < refs->nr_refs; k++)
                if (wexil_get_node_id(refs->refs[k].dst) == (from_b ? a : x)) slot = &refs->refs[k];
            ASSERT_NE(slot, nullptr);
            EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(const_cast<WexilFieldSchema *>(f));
            uint8_t mfield = uint8_t(rng_.below(mf::NR + 1)); // NR: out of range
            last_ = "meta " + std::to_string(a) + "-" + std::to_string(x) + " field " + std::to_string(mfield);
            // Indexing creates the entry if there was none, in step with the library, which is
            // expected to attach metadata on the first successful write.
            Meta &mm = m_.meta[{a, x}];
            if (mfield == mf::MB) {
                // Cut to the capacity, so this write is never too long; too long a value is tried
                // on the node buffers instead.
                std::string v = payload().substr(0, M_MB);
                ASSERT_EQ(wexil_fields_set_reference_meta(db, owner, slot, efc, mfield, v.data(), v.size()), 0);
                v.resize(M_MB, '\0');
                mm.mb = v;
            } else if (mfield == mf::NOTE) {
                Bytes v = value();
                ASSERT_EQ(wexil_fields_set_reference_meta(db, owner, slot, efc, mfield, v.data(), v.size()), 0);
                mm.note.assign(v.begin(), v.end());
            } else if (mfield == mf::WEAKS) {
                uint32_t ids[2] = {any_id(), any_id()};
                ASSERT_EQ(wexil_fields_set_reference_meta(db, owner, slot, efc, mfield, ids, sizeof ids), 0);
                mm.weaks.insert(mm.weaks.end(), ids, ids + 2);
            } else {
                uint8_t v = 1;
                // Read before the call. A refused write must not leave metadata behind, so an
                // entry that was created just above is taken out again, unless the edge had
                // metadata already. After that erase, mm no longer refers to anything.
                bool had = slot->meta != nullptr;
                ASSERT_EQ(wexil_fields_set_reference_meta(db, owner, slot, efc, mfield, &v, 1), WEXIL_EINVAL);
                if (!had) m_.meta.erase({a, x});
            }
            break;
        }
        case 15: { // OWNER, from either side
            bool from_b = rng_.chance(30);
            last_ = "own " + std::to_string(a) + " - " + std::to_string(b) + (from_b ? " from b" : "");
            int rc = from_b ? wexil_fields_reference_set(db, node(TB, b), fs(TB, bf::OWNED), node(TA, a), nullptr)
                            : wexil_fields_reference_set(db, node(TA, a), fs(TA, af::OWNER), node(TB, b), nullptr);
            ASSERT_EQ(rc, 0);
            // Both old pairs have to go before the new one is stored. With A1-B1 and A2-B2,
            // linking A1 to B2 first frees B1, then finds A2 as B2's partner and frees it, and
            // leaves A1-B2 alone. Linking a pair that already exists clears it and stores it
            // again.
            m_.unown(a);
            if (uint32_t prev = m_.n(TB, b).single) m_.unown(prev);
            m_.n(TA, a).single = b;
            m_.n(TB, b).single = a;
            break;
        }
        case 16: { // FRIENDS: a list that is its own inverse
            // The second node may turn out to be a itself, and a node cannot be its own friend;
            // that draw tests the refusal.
            uint32_t c = live(TA);
            auto &list = m_.n(TA, a).list_b;
            last_ = "friend " + std::to_string(a) + " - " + std::to_string(c);
            const bool front = rng_.chance(50);
            int rc = wexil_fields_references_insert(db, node(TA, a), fs(TA, af::FRIENDS), front ? 0 : -1, 0, te(TA),
                                                    node(TA, c), nullptr);
            if (a == c) {
                ASSERT_EQ(rc, WEXIL_EINVAL);
            } else if (std::count(list.begin(), list.end(), c)) {
                ASSERT_EQ(rc, WEXIL_EEXIST);
            } else {
                ASSERT_EQ(rc, 0);
                list.insert(front ? list.begin() : list.end(), c);
                // As with TAGS, the far side appends even when the near side inserted at the
                // front.
                m_.n(TA, c).list_b.push_back(a);
            }
            break;
        }
        case 17: { // FRIENDS removal, or clearing
            if (rng_.chance(20)) {
                last_ = "clear friends " + std::to_string(a);
                WexilNodeReferences *r = wexil_fields_clear_references(db, node(TA, a), fs(TA, af::FRIENDS));
                // Null is accepted as the answer too; when a list does come back, it must already
                // be empty.
                if (r) {
                    ASSERT_EQ(r->nr_refs, 0u);
                }
                for (uint32_t x : std::vector<uint32_t>(m_.n(TA, a).list_b)) m_.unfriend(a, x);
            } else {
                uint32_t c = live(TA);
                last_ = "unfriend " + std::to_string(a) + " - " + std::to_string(c);
                int rc = wexil_fields_del_ref(db, node(TA, a), fs(TA, af::FRIENDS), c);
                // Either code passes here whether or not the two are friends. The comparison after
                // the step decides: the model drops a pair that existed, so a call that wrongly
                // left it in place still fails the test.
                ASSERT_TRUE(rc == 0 || rc == WEXIL_ENOENT) << rc;
                auto &list = m_.n(TA, a).list_b;
                if (std::count(list.begin(), list.end(), c)) m_.unfriend(a, c);
            }
            break;
        }
        case 18: { // bulk TAGS with missing destinations created
            // The ids may repeat and may be tagged already. Both are skipped without an error, so
            // the call returns 0 and adds the new ones in order: with 5 in the list, the ids 7, 5,
            // 7 give 5, 7.
            std::vector<uint32_t> ids(1 + rng_.below(4));
            for (uint32_t &i : ids) i = any_id();
            last_ = "bulk tag " + std::to_string(a);
            ASSERT_EQ(wexil_fields_references_insert_tail_wupsert(db, node(TA, a), fs(TA, af::TAGS), te(TB), ids.data(), ids.size()), 0);
            for (uint32_t id : ids) {
                auto &list = m_.n(TA, a).list_a;
                if (std::count(list.begin(), list.end(), id)) continue;
                // Creates the B node if it is missing and leaves an existing one untouched.
                m_.upsert(TB, id);
                m_.n(TA, a).list_a.push_back(id);
                m_.n(TB, id).list_a.push_back(a);
            }
            break;
        }
        case 19:
        case 20: { // aliases: set, moved or replaced
            bool single = op == 19;
            // An alias may point to an id that has no node; resolving such a name is the subject
            // of case 21.
            uint32_t id = rng_.chance(85) ? a : any_id();
            std::string name = "n" + std::to_string(rng_.below(40));
            last_ = std::string(single ? "alias " : "aliases ") + name + " -> " + std::to_string(id);
            auto &set = single ? m_.alias : m_.aliases;
            // The count comes first because indexing a missing name would add it to the model. The
            // library returns the id that the name had before, or 0 for a new name.
            uint32_t was = set.count(name) ? set[name] : 0;
            ASSERT_EQ(wexil_set_alias(wexil_get_aliases(te(TA), single ? af::ALIAS : af::ALIASES), id, name.data(), name.size()), was);
            // In the single set an id has one name: with n3 for 5, setting n7 for 5 drops n3. The
            // other set keeps both. In either set a name that is in use moves to the new id.
            if (single)
                for (auto it = set.begin(); it != set.end();) it = it->second == id && it->first != name ? set.erase(it) : std::next(it);
            set[name] = id;
            break;
        }
        case 21: { // aliases: resolve, delete by name or by node
            bool single = rng_.chance(50);
            auto &set = single ? m_.alias : m_.aliases;
            WexilAliases *as = wexil_get_aliases(te(TA), single ? af::ALIAS : af::ALIASES);
            std::string name = "n" + std::to_string(rng_.below(40));
            unsigned what = rng_.below(3);
            last_ = "alias op " + std::to_string(what) + " " + name;
            if (what == 0) {
                WexilNode *n = wexil_get_alias(te(TA), as, name.data(), name.size());
                if (!set.count(name)) {
                    ASSERT_EQ(n, nullptr);
                } else if (!m_.has(TA, set[name])) {
                    ASSERT_EQ(n, nullptr);
                    // Resolving a name whose node does not exist returns null and also drops every
                    // name of that id from the set, so a read changes the state here. The id is
                    // copied first because the loop erases the entry it came from.
                    uint32_t gone = set[name];
                    for (auto it = set.begin(); it != set.end();) it = it->second == gone ? set.erase(it) : std::next(it);
                } else {
                    ASSERT_EQ(n, node(TA, set[name]));
                }
            } else if (what == 1) {
                ASSERT_EQ(wexil_del_alias_by_name(as, name.data(), name.size()), set.count(name) ? set[name] : 0);
                set.erase(name);
            } else {
                // The id may have no alias at all, in which case the call must change nothing.
                uint32_t id = any_id();
                wexil_del_alias_by_dest(as, id);
                for (auto it = set.begin(); it != set.end();) it = it->second == id ? set.erase(it) : std::next(it);
            }
            break;
        }
        case 22: { // expiry: queue or cancel
            uint16_t t = rng_.chance(60) ? TA : TB;
            uint32_t id = any_id();
            if (rng_.chance(75)) {
                // Between 1 and 50 past the present time, so a new entry is never due already. The
                // node itself need not exist for the call to succeed.
                int64_t when = now_ + 1 + rng_.below(50);
                last_ = "expire " + std::to_string(t) + ":" + std::to_string(id) + " at " + std::to_string(when);
                ASSERT_EQ(wexil_expire_node(db, t, id, when), 0);
                m_.expiry.emplace_back(when, t, id);
            } else {
                last_ = "cancel expiry " + std::to_string(t) + ":" + std::to_string(id);
                // Often there is nothing to cancel; the model then leaves its queue alone, and the
                // count of entries shows whether the library did too.
                wexil_expire_node_cancel(db, t, id);
                m_.cancel(t, id);
            }
            break;
        }
        case 23: { // time passes
            // Moves by 0 to 9, so time can also stand still; a second tick at the same time must
            // delete nothing that was queued since.
            now_ += rng_.below(10);
            last_ = "tick " + std::to_string(now_);
            wexil_db_expire_tick(db, now_);
            m_.tick(now_);
            break;
        }
        case 24: { // cursors
            uint16_t t = rng_.chance(60) ? TA : TB;
            uint32_t id = t == TA ? a : b;
            auto &cs = m_.cursors[t];
            int cid = int(rng_.below(11));
            unsigned what = rng_.below(3);
            last_ = "cursor op " + std::to_string(what) + " type " + std::to_string(t) + " id " + std::to_string(cid);
            if (what == 0) {
                int rc = wexil_cursor_new(te(t), node(t, id));
                // A new cursor takes the lowest free id: with 0, 1 and 3 in use it gets 2. Once
                // the type has its full number of cursors the call is refused, and cursors that
                // point nowhere count towards it.
                if (cs.size() == WEXIL_CURSORS_PER_TYPE) {
                    ASSERT_EQ(rc, WEXIL_ENOBUFS);
                } else {
                    int expect = 0;
                    while (cs.count(expect)) expect++;
                    ASSERT_EQ(rc, expect);
                    cs[expect] = id;
                }
            } else if (what == 1) {
                // The id is a random one from 0 to 10 and may be unused: updating it is then
                // refused, and deleting it below does nothing.
                int rc = wexil_cursor_update(te(t), cid, node(t, id));
                ASSERT_EQ(rc, cs.count(cid) ? 0 : WEXIL_ENOENT);
                if (cs.count(cid)) cs[cid] = id;
            } else {
                wexil_cursor_del(te(t), cid);
                cs.erase(cid);
            }
            break;
        }
        case 25: { // a breadth-first walk along FRIENDS
            last_ = "walk from " + std::to_string(a);
            std::vector<uint32_t> seen;
            // Captures nothing, so that it converts to the plain function pointer in the callback
            // table; the result vector travels through arg. Its return value names the field to
            // follow from this node.
            auto on_node = [](WexilDb *, const WexilTraverseMeta *, WexilNode *n, void *arg) {
                static_cast<std::vector<uint32_t> *>(arg)->push_back(wexil_get_node_id(n));
                return int(af::FRIENDS);
            };
            const WexilTraverseCb cb = {nullptr, nullptr, on_node, &seen, nullptr, nullptr};
            ASSERT_EQ(wexil_traverse_field_bfs(db, node(TA, a), &cb), 0);
            std::vector<uint32_t> expect{a};
            std::set<uint32_t> visited{a};
            // Walks by index because expect grows during the loop and an iterator would not
            // survive that. A node is marked when first met, not when visited: if 1 has friends 4,
            // 2 and 4 has 1, 9, the order is 1, 4, 2, 9. The exact order is compared, so the order
            // of the lists counts too.
            for (size_t i = 0; i < expect.size(); i++)
                for (uint32_t f : m_.n(TA, expect[i]).list_b)
                    if (visited.insert(f).second) expect.push_back(f);
            ASSERT_EQ(seen, expect);
            break;
        }
        case 26: { // every node of a type, in id order
            uint16_t t = rng_.chance(50) ? TA : TB;
            last_ = "walk type " + std::to_string(t);
            std::vector<uint32_t> seen, expect;
            auto cb = [](WexilDb *, const WexilTraverseMeta *, WexilNode *n, void *arg) {
                static_cast<std::vector<uint32_t> *>(arg)->push_back(wexil_get_node_id(n));
                // With 0 returned each time the walk goes on to the end, and it must meet the
                // nodes in ascending id order, as the model's map does.
                return 0;
            };
            ASSERT_EQ(wexil_traverse_type(db, te(t), cb, &seen), 0);
            for (auto &[k, v] : m_.nodes)
                if (k.first == t) expect.push_back(k.second);
            ASSERT_EQ(seen, expect);
            break;
        }
        // The model is not touched in this branch, so the full comparison after the step is what
        // proves that a refused call left the database as it was.
        default: { // calls that must be refused and change nothing
            unsigned what = rng_.below(11);
            last_ = "refused call " + std::to_string(what);
            WexilNode *na = node(TA, a), *nb = node(TB, b);
            uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            int rc = 0, expect = 0;
            switch (what) {
            // Six bytes are not a whole number of 4-byte ids.
            case 0: rc = wexil_fields_set(db, na, fs(TA, af::WEAKS), junk, 6), expect = WEXIL_EINVAL; break;
            case 1: rc = wexil_fields_set(db, na, fs(TA, af::ALIAS), junk, 4), expect = WEXIL_ENOTSUP; break;
            case 2: rc = wexil_fields_set_text(na, fs(TA, af::TEXT), junk, 5), expect = WEXIL_EINVAL; break;
            case 3: rc = wexil_fields_set(db, na, fs(TA, af::WEAK), junk, 8), expect = WEXIL_EINVAL; break;
            case 4: // the destination of another type
                rc = wexil_fields_references_insert(db, na, fs(TA, af::TAGS), -1, 0, te(TA), na, nullptr);
                expect = WEXIL_EINVAL;
                break;
            case 5: rc = wexil_fields_del(db, na, fs(TA, af::ALIASES)), expect = 0; break; // no storage: nothing to do
            // A list holds each of the sixty possible ids at most once, so 1000 is out of range
            // for any list, an empty one included. The swap in case 10 relies on the same bound.
            case 6: rc = wexil_fields_references_move(na, fs(TA, af::TAGS), 0, 1000), expect = WEXIL_EINVAL; break;
            case 7: rc = wexil_db_create_type(db, TA, a_.data(), a_.size()), expect = WEXIL_EEXIST; break;
            case 8: { // a schema cut short
                rc = wexil_db_create_type(db, 9, b_.data(), b_.size() - 3);
                // Where the parser notices the missing bytes decides which of the two codes comes
                // back, so either is taken as expected. What counts is that type 9 is not
                // registered afterwards.
                ASSERT_TRUE(rc == WEXIL_EINVAL || rc == WEXIL_EINTYPE) << rc;
                ASSERT_EQ(te(9), nullptr);
                expect = rc;
                break;
            }
            case 9: rc = wexil_fields_set(db, na, fs(TA, af::MB), junk, 8), expect = WEXIL_EINVAL; break;
            case 10: rc = wexil_fields_references_swap(nb, fs(TB, bf::TAGGED), 0, 1000), expect = WEXIL_EINVAL; break;
            }
            ASSERT_EQ(rc, expect);
            break;
        }
        }
    }

    // The database against the model. `full`: also what a dump does not
    // carry (cursors, aliases of ids without a node).
    void compare(WexilDb *db, bool full) {
        // The sets of nodes are compared first. Any difference ends the function here, so the loop
        // below can look up each node of the model without checking for null.
        for (uint16_t t : {TA, TB}) {
            std::vector<uint32_t> have, want;
            for (WexilNode *n = wexil_min_node(te(t, db)); n; n = wexil_next_node(te(t, db), n)) have.push_back(wexil_get_node_id(n));
            for (auto &[k, v] : m_.nodes)
                if (k.first == t) want.push_back(k.second);
            ASSERT_EQ(have, want) << "nodes of type " << t;
        }
        for (auto &[k, mn] : m_.nodes) {
            auto [t, id] = k;
            SCOPED_TRACE(testing::Message() << "node " << t << ":" << id);
            WexilNode *n = wexil_find_node(te(t, db), id);
            WexilFields *f = wexil_get_node_fields(n);
            if (t == TB) {
                ASSERT_EQ(raw(f, fs(TB, bf::MB, db)), mn.mb);
                ASSERT_EQ(refs_test::list_ids(db, n, fs(TB, bf::TAGGED, db)), mn.list_a);
                ASSERT_EQ(refs_test::single_id(db, n, fs(TB, bf::OWNED, db)), mn.single);
                continue;
            }
            ASSERT_EQ(raw(f, fs(TA, af::MB, db)), mn.mb);
            ASSERT_EQ(raw(f, fs(TA, af::NAME, db)), mn.name);
            for (const uint8_t lang : {WEXIL_LANG_EN, WEXIL_LANG_DE, WEXIL_LANG_FR}) {
                const char *buf = nullptr;
                size_t len = 0;
                int rc = wexil_fields_get_text(db, n, fs(TA, af::TEXT, db), lang, &buf, &len);
                auto it = std::find_if(mn.text.begin(), mn.text.end(), [&](auto &e) { return e.first == lang; });
                // A language without an entry must be reported as missing, not answered with the
                // text of another language.
                if (it == mn.text.end()) {
                    ASSERT_EQ(rc, WEXIL_ENOENT) << "lang " << int(lang);
                } else {
                    ASSERT_EQ(rc, 0);
                    ASSERT_EQ(std::string(buf, len), it->second);
                }
            }
            ASSERT_EQ(wexil_fields_get_weak_reference(db, f, af::WEAK).dst_id, mn.weak);
            ASSERT_EQ(weak_ids(wexil_fields_get_weak_references(db, f, af::WEAKS)), mn.weaks);
            ASSERT_EQ(refs_test::list_ids(db, n, fs(TA, af::TAGS, db)), mn.list_a);
            ASSERT_EQ(refs_test::list_ids(db, n, fs(TA, af::FRIENDS, db)), mn.list_b);
            ASSERT_EQ(refs_test::single_id(db, n, fs(TA, af::OWNER, db)), mn.single);
            // Edge metadata, read from the person's side.
            if (WexilNodeReferences *r = wexil_fields_get_references(db, n, fs(TA, af::TAGS, db))) {
                WexilFieldsSchema *efs = wexil_get_edge_field_fields_schema(db, wexil_get_edge_field_constraint(fs(TA, af::TAGS, db)));
                for (uint32_t k2 = 0; k2 < r->nr_refs; k2++) {
                    uint32_t x = wexil_get_node_id(r->refs[k2].dst);
                    // The current node is the A end, so the pair is already in the order that the
                    // model's key uses.
                    auto mit = m_.meta.find({id, x});
                    WexilFields *meta = r->refs[k2].meta;
                    // Without an entry in the model the edge must have no metadata at all; storage
                    // that was allocated but left empty would count as a difference.
                    if (mit == m_.meta.end()) {
                        ASSERT_EQ(meta, nullptr) << "edge to " << x;
                        continue;
                    }
                    ASSERT_NE(meta, nullptr) << "edge to " << x;
                    std::string mb = raw(meta, get_fs_by_fields_schema_field(efs, mf::MB));
                    ASSERT_EQ(mb, mit->second.mb);
                    ASSERT_EQ(raw(meta, get_fs_by_fields_schema_field(efs, mf::NOTE)), mit->second.note);
                    ASSERT_EQ(weak_ids(wexil_fields_get_weak_references(db, meta, mf::WEAKS)), mit->second.weaks);
                }
            }
            // Aliases of the node.
            for (auto [field, set] : {std::pair{af::ALIAS, &m_.alias}, std::pair{af::ALIASES, &m_.aliases}}) {
                // Compared as sets because the order in which the library chains a node's aliases
                // is not modelled.
                std::set<std::string> have, want;
                for (WexilAlias *al = wexil_get_alias_by_dest(wexil_get_aliases(te(TA, db), field), id); al; al = wexil_get_next_alias(al))
                    have.insert(wexil_get_alias_name(al, nullptr));
                for (auto &[name, dest] : *set)
                    if (dest == id) want.insert(name);
                ASSERT_EQ(have, want) << "aliases of field " << int(field);
            }
        }
        // The queue is compared by its length; whether the right entries are in it shows when they
        // fall due and delete nodes. A saved database carries them, so this runs for the loaded
        // copy too.
        ASSERT_EQ(wexil_expire_count(&db->expire), m_.expiry.size());
        if (!full) return;
        // The loop above reaches aliases through existing nodes. The totals cover the rest, names
        // whose id has no node.
        ASSERT_EQ(wexil_alias_count(wexil_get_aliases(te(TA, db), af::ALIAS)), m_.alias.size());
        ASSERT_EQ(wexil_alias_count(wexil_get_aliases(te(TA, db), af::ALIASES)), m_.aliases.size());
        for (uint16_t t : {TA, TB}) {
            auto &cs = m_.cursors[t];
            ASSERT_EQ(wexil_cursor_count(te(t, db)), cs.size());
            for (auto &[cid, on] : cs) {
                WexilNode *c = wexil_cursor_get(te(t, db), cid);
                // A cursor without a node reads as 0, the value that the model's del() gives it.
                ASSERT_EQ(c ? wexil_get_node_id(c) : 0, on) << "cursor " << cid << " of type " << t;
            }
        }
    }

    // Saves every block of both types, loads them into a fresh database and
    // compares that with the model and block by block by range hash.
    void round_trip() {
        // The common file must be loaded before the ranges: the fresh database is given no types
        // here, so it is that load which creates them.
        ScratchDir dir;
        ASSERT_EQ(wexil_dump_save_common(db_, dir.path("common").c_str()), 0);
        std::vector<std::tuple<uint16_t, uint32_t, std::string>> ranges;
        for (uint16_t t : {TA, TB})
            for (uint32_t start = 1; start < NR_BLOCKS * BCAP; start += BCAP) {
                std::string file = dir.path("r" + std::to_string(t) + "_" + std::to_string(start));
                // Both ends are inclusive: the three starts are 1, 65537 and 131073, and the first
                // range ends at 65536. Blocks without nodes are saved and loaded as well.
                ASSERT_EQ(wexil_dump_save_range(db_, te(t), file.c_str(), start, start + BCAP - 1, nullptr), 0);
                ranges.emplace_back(t, start, file);
            }
        WexilDb *db2 = wexil_db_create();
        Load c = load(wexil_dump_load_common, db2, dir.path("common"));
        ASSERT_EQ(c.rc, 0) << c.log;
        // Ranges in a shuffled order: references create their other side.
        for (size_t i = ranges.size(); i > 1; i--) std::swap(ranges[i - 1], ranges[rng_.below(i)]);
        for (auto &[t, start, file] : ranges) {
            Load r = load(wexil_dump_load_range, db2, file);
            ASSERT_EQ(r.rc, 0) << r.log;
        }
        // Passes false because cursors and aliases of missing nodes are not saved and so cannot be
        // expected in the copy.
        compare(db2, false);
        // The format stores a single-reference field of the side that leaves
        // the reference to the other (EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP) as
        // an empty record: empty storage left there by a removed reference
        // does not come back, and the node's hash feeds 0x00 for the missing
        // storage where the original fed nothing. Such fields get their
        // storage here, so that the hashes compare everything else.
        for (WexilNode *n = wexil_min_node(te(TB)); n; n = wexil_next_node(te(TB), n)) {
            WexilNodeReference *r = wexil_fields_get_reference(db_, n, fs(TB, bf::OWNED));
            // Storage that exists but refers to nothing. After the call below the copy has the
            // same, and the comparison by contents has already run, so this does not hide a lost
            // reference.
            if (r && !r->dst) {
                WexilNode *n2 = wexil_find_node(te(TB, db2), wexil_get_node_id(n));
                ASSERT_NE(n2, nullptr);
                ASSERT_NE(wexil_fields_ensure(wexil_get_node_fields(n2), fs(TB, bf::OWNED, db2)), nullptr);
            }
        }
        // The hashes cover whole ranges and so can catch a difference that the field-by-field
        // comparison does not look at. The text after the assertion, with the walk in differing(),
        // is built only when it fails.
        for (auto &[t, start, file] : ranges) {
            ASSERT_TRUE(same(wexil_node_hash_range(db_, te(t), start, start + BCAP - 1),
                             wexil_node_hash_range(db2, te(t, db2), start, start + BCAP - 1)))
                << "range " << t << ":" << start << differing(db2, t, start);
        }
        check_db(db2, {TA, TB});
        wexil_db_destroy(db2);
        round_trips_++;
    }

    // The nodes of a range whose hashes differ, with their fields' storage.
    std::string differing(WexilDb *db2, uint16_t t, uint32_t start) {
        // Prints one pair per field, original first: 1/0 means that the original has storage for
        // the field and the loaded copy has none. A node missing from the copy is listed as well,
        // with 0 as the second figure throughout.
        std::string out;
        for (WexilNode *n = wexil_nfind_node(te(t), start); n && wexil_get_node_id(n) < start + BCAP; n = wexil_next_node(te(t), n)) {
            WexilNode *n2 = wexil_find_node(te(t, db2), wexil_get_node_id(n));
            if (n2 && same(wexil_node_hash(db_, te(t), n), wexil_node_hash(db2, te(t, db2), n2))) continue;
            out += " node " + std::to_string(wexil_get_node_id(n)) + " storage";
            for (uint8_t f = 0; f < wexil_get_nr_fields(wexil_get_fields_schema_by_te(te(t))); f++)
                // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict
                // overlap for " " + std::string&&.
                out.append(" ")
                    .append(std::to_string(wexil_fields_get_info(wexil_get_node_fields(n), f) != 0))
                    .append("/")
                    .append(std::to_string(n2 && wexil_fields_get_info(wexil_get_node_fields(n2), f) != 0));
        }
        return out;
    }

public:
    unsigned round_trips_ = 0;

private:
    Rng rng_;
    uint64_t seed_;
    WexilDb *db_ = nullptr;
    Model m_;
    // Starts at 0 and never goes back. Expiry times are set relative to it.
    int64_t now_ = 0;
    unsigned step_ = 0;
    std::string last_;
    // Kept for the whole run because the refused calls use the same bytes again, once to create a
    // type that exists and once cut short.
    const SchemaBuf a_ = a_schema(), b_ = b_schema();
};

TEST(Model, RandomGraphOperations) {
    // A global of the library; it is put back at the end so that what the sequences do to it does
    // not reach tests that run later in this process.
    const wexil_db_version_info_t saved = wexil_db_version_info;
    // A seed given in the environment runs alone. Otherwise the seeds count up from 1, to 12 or in
    // long runs to 200, in steps of the sweep's stride.
    std::vector<uint64_t> seeds;
    if (const char *s = getenv("WEXIL_MODEL_SEED"))
        seeds.push_back(strtoull(s, nullptr, 10));
    else
        for (uint64_t i = 1; i <= (long_tests() ? 200u : 12u); i += sweep::stride()) seeds.push_back(i);
    const unsigned steps = long_tests() ? 5000 : 600;
    unsigned trips = 0;
    for (uint64_t seed : seeds) {
        // Every seed gets a new database, model and generator, so a failing one can be repeated
        // without those before it. The number of steps still depends on WEXIL_LONG_TESTS: a
        // failure past step 600 needs that set again.
        ModelRun run(seed);
        ASSERT_NO_FATAL_FAILURE(run.run(steps, 100)) << "seed " << seed;
        trips += run.round_trips_;
    }
    printf("[model] %zu sequences x %u steps, %u dump round trips\n", seeds.size(), steps, trips);
    wexil_db_version_info = saved;
}

} // namespace
