#include "sources/pdf_page_graph.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include <PDFDoc.h>
#include <Array.h>
#include <Dict.h>
#include <Object.h>
#include <Page.h>
#include <Stream.h>
#include <XRef.h>

namespace noxel_core::pdf_page_graph {
namespace {

// Objects nested deeper than this (references followed, arrays and dictionaries inside each other,
// forms inside forms) are not looked into: a digest takes an object so deep by its number alone
// (so that no two pages share a look through it), a page whose direct objects nest deeper has no
// look, and a walk for pictures goes no further. The reader itself draws forms no deeper.
constexpr int kDeepest = 100;

// FNV-1a over 128 bits.
class Fnv {
 public:
  void bytes(const void* data, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < count; ++i) {
      value_ ^= p[i];
      value_ *= kPrime;
    }
  }
  void number(std::uint64_t v) { bytes(&v, sizeof v); }
  void tag(char c) { bytes(&c, 1); }
  void look(const Look& l) {
    number(l.high);
    number(l.low);
  }
  Look done() const { return Look{static_cast<std::uint64_t>(value_ >> 64), static_cast<std::uint64_t>(value_)}; }

 private:
  static constexpr unsigned __int128 kPrime = (static_cast<unsigned __int128>(1) << 88) + 0x13B;
  unsigned __int128 value_ = (static_cast<unsigned __int128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
};

ObjectRef key(const Ref& ref) { return {ref.num, ref.gen}; }

}  // namespace

struct PageGraph::Impl {
  Impl(PDFDoc& doc, Charge pay) : document(doc), xref(doc.getXRef()), charge(std::move(pay)) {}

  PDFDoc& document;
  XRef* xref;
  Charge charge;
  // Once the charge stops the work, nothing more is worked out.
  bool stopped = false;

  bool take(std::uint64_t units) {
    if (!stopped && !charge(units)) stopped = true;
    return !stopped;
  }

  // ---- Looks ----

  std::map<ObjectRef, Look> digests;
  std::set<ObjectRef> digesting;
  // The resources a page takes from its page tree are one dictionary shared by every page that
  // takes them: kept (with the object, which keeps the dictionary alive) so it is digested once.
  std::map<const Dict*, std::pair<Object, Look>> shared_digests;

  // A look being found met direct objects nested deeper than `kDeepest`: it has none (a digest
  // that left them out could make two different pages alike), and no digest found since is kept.
  bool too_deep = false;

  // The digest of the object `o` as it is stored (references not yet followed).
  Look digest(const Object& o, int depth) {
    Fnv h;
    if (stopped || too_deep) return h.done();
    if (depth > kDeepest && !o.isRef()) {
      too_deep = true;
      return h.done();
    }
    switch (o.getType()) {
      case objRef: {
        const ObjectRef ref = key(o.getRef());
        if (auto known = digests.find(ref); known != digests.end()) return known->second;
        if (digesting.count(ref) || depth > kDeepest || !take(kObject)) {
          // A reference back to an object being digested, or too deep: the object itself.
          h.tag('r');
          h.number(static_cast<std::uint64_t>(ref.first));
          h.number(static_cast<std::uint64_t>(ref.second));
          return h.done();
        }
        digesting.insert(ref);
        const Object fetched = xref->fetch(o.getRef());
        const Look l = digest(fetched, depth + 1);
        digesting.erase(ref);
        if (!stopped && !too_deep) digests.emplace(ref, l);
        return l;
      }
      case objDict: return dict_digest(o.getDict(), depth);
      case objArray: {
        h.tag('a');
        h.number(static_cast<std::uint64_t>(o.arrayGetLength()));
        for (int i = 0; i < o.arrayGetLength() && !stopped; ++i) h.look(digest(o.arrayGetNF(i), depth + 1));
        return h.done();
      }
      case objStream: {
        h.tag('s');
        h.look(dict_digest(o.streamGetDict(), depth));
        // The stored bytes, before any filter.
        BaseStream* stored = o.getStream()->getBaseStream();
        if (!stored) return h.done();
        stored->reset();
        unsigned char block[16384];
        for (;;) {
          const int got = stored->doGetChars(static_cast<int>(sizeof block), block);
          if (got <= 0 || !take(static_cast<std::uint64_t>(got))) break;
          h.bytes(block, static_cast<std::size_t>(got));
        }
        stored->close();
        return h.done();
      }
      case objString:
      case objHexString: {
        h.tag(o.getType() == objString ? 'S' : 'H');
        const GooString* s = o.getString();
        h.number(static_cast<std::uint64_t>(s->getLength()));
        h.bytes(s->c_str(), static_cast<std::size_t>(s->getLength()));
        return h.done();
      }
      case objName: {
        h.tag('n');
        const std::string_view name = o.getName();
        h.number(name.size());
        h.bytes(name.data(), name.size());
        return h.done();
      }
      case objInt: h.tag('i'); h.number(static_cast<std::uint64_t>(o.getInt())); return h.done();
      case objInt64: h.tag('i'); h.number(static_cast<std::uint64_t>(o.getInt64())); return h.done();
      case objReal: {
        h.tag('f');
        const double v = o.getReal();
        h.bytes(&v, sizeof v);
        return h.done();
      }
      case objBool: h.tag(o.getBool() ? 'T' : 'F'); return h.done();
      default: h.tag('0'); return h.done();
    }
  }

  // A dictionary's entries in the order of their keys (a file may give them in any order).
  Look dict_digest(const Dict* dict, int depth) {
    Fnv h;
    h.tag('d');
    if (!dict) return h.done();
    std::vector<std::pair<std::string_view, int>> keys;
    for (int i = 0; i < dict->getLength(); ++i) keys.emplace_back(dict->getKey(i), i);
    std::sort(keys.begin(), keys.end());
    h.number(keys.size());
    for (const auto& [name, i] : keys) {
      if (!take(1)) break;
      h.number(name.size());
      h.bytes(name.data(), name.size());
      h.look(digest(dict->getValNF(i), depth + 1));
    }
    return h.done();
  }

  std::optional<Look> look(int number) {
    if (stopped || number < 1 || number > document.getNumPages()) return std::nullopt;
    Page* page = document.getPage(number);
    if (!page || !take(kObject)) return std::nullopt;
    const Object annotations = page->getAnnotsObject();
    if (annotations.isArray() && annotations.arrayGetLength() > 0) return std::nullopt;
    too_deep = false;
    Fnv h;
    for (const PDFRectangle* box : {page->getMediaBox(), page->getCropBox()}) {
      for (const double v : {box->x1, box->y1, box->x2, box->y2}) h.bytes(&v, sizeof v);
    }
    h.number(static_cast<std::uint64_t>(page->getRotate()));
    const Object page_object = xref->fetch(page->getRef());
    if (!page_object.isDict()) return std::nullopt;
    h.look(digest(page_object.dictLookupNF("Contents"), 0));
    Object* resources = page->getResourceDictObject();
    if (resources && resources->isDict()) {
      const Dict* shared = resources->getDict();
      auto known = shared_digests.find(shared);
      if (known == shared_digests.end()) {
        const Look l = dict_digest(shared, 0);
        if (stopped || too_deep) return std::nullopt;
        known = shared_digests.emplace(shared, std::make_pair(resources->copy(), l)).first;
      }
      h.look(known->second.second);
    } else {
      h.tag('-');
    }
    h.look(dict_digest(page->getGroup(), 0));
    if (stopped || too_deep) return std::nullopt;
    return h.done();
  }

  // ---- Pictures ----

  // What each form, pattern, font or graphics state reaches, by object and whether it is reached
  // by a hidden way; and what the page tree's shared resources reach.
  std::map<std::tuple<int, int, bool>, std::vector<Reached>> reached_from;
  std::set<std::tuple<int, int, bool>> walking;
  std::map<const Dict*, std::pair<Object, std::vector<Reached>>> shared_reached;

  // The pictures a resource dictionary reaches, `hidden` when it is reached by a hidden way.
  void walk_resources(const Object& resources, bool hidden, int depth, std::vector<Reached>& out) {
    if (stopped || depth > kDeepest) return;
    const Object dict = resources.isRef() ? resources.fetch(xref) : resources.copy();
    if (!dict.isDict()) return;
    // XObjects: pictures and the forms that draw more.
    const Object pictures = dict.dictLookup("XObject");
    for (int i = 0; pictures.isDict() && i < pictures.dictGetLength() && !stopped; ++i) {
      const Object& entry = pictures.dictGetValNF(i);
      if (!entry.isRef() || !take(kObject)) continue;
      const Object object = entry.fetch(xref);
      if (!object.isStream()) continue;
      const Object subtype = object.streamGetDict()->lookup("Subtype");
      if (subtype.isName("Image")) {
        out.push_back(Reached{key(entry.getRef()), hidden, false});
        for (const char* mask : {"SMask", "Mask"}) {
          const Object& m = object.streamGetDict()->lookupNF(mask);
          if (m.isRef()) out.push_back(Reached{key(m.getRef()), hidden, true});
        }
      } else if (subtype.isName("Form")) {
        container(entry.getRef(), hidden, depth, out, [&](std::vector<Reached>& inside) {
          walk_resources(object.streamGetDict()->lookupNF("Resources"), hidden, depth + 1, inside);
        });
      }
    }
    // Tiling patterns draw their cell with resources of their own.
    const Object patterns = dict.dictLookup("Pattern");
    for (int i = 0; patterns.isDict() && i < patterns.dictGetLength() && !stopped; ++i) {
      const Object& entry = patterns.dictGetValNF(i);
      if (!entry.isRef() || !take(kObject)) continue;
      const Object pattern = entry.fetch(xref);
      if (!pattern.isStream()) continue;
      container(entry.getRef(), true, depth, out, [&](std::vector<Reached>& inside) {
        walk_resources(pattern.streamGetDict()->lookupNF("Resources"), true, depth + 1, inside);
      });
    }
    // Type 3 fonts draw their glyphs with resources of their own.
    const Object fonts = dict.dictLookup("Font");
    for (int i = 0; fonts.isDict() && i < fonts.dictGetLength() && !stopped; ++i) {
      const Object& entry = fonts.dictGetValNF(i);
      if (!entry.isRef() || !take(kObject)) continue;
      const Object font = entry.fetch(xref);
      if (!font.isDict() || !font.dictLookup("Subtype").isName("Type3")) continue;
      container(entry.getRef(), true, depth, out, [&](std::vector<Reached>& inside) {
        walk_resources(font.dictLookupNF("Resources"), true, depth + 1, inside);
      });
    }
    // Graphics states whose soft mask is a group drawn with resources of its own.
    const Object states = dict.dictLookup("ExtGState");
    for (int i = 0; states.isDict() && i < states.dictGetLength() && !stopped; ++i) {
      const Object& entry = states.dictGetValNF(i);
      if (!take(kObject)) continue;
      const Object state = entry.fetch(xref);
      if (!state.isDict()) continue;
      const Object mask = state.dictLookup("SMask");
      if (!mask.isDict()) continue;
      const Object& group = mask.dictLookupNF("G");
      if (!group.isRef()) continue;
      const Object form = group.fetch(xref);
      if (!form.isStream()) continue;
      container(group.getRef(), true, depth, out, [&](std::vector<Reached>& inside) {
        walk_resources(form.streamGetDict()->lookupNF("Resources"), true, depth + 1, inside);
      });
    }
  }

  // Adds what the object `ref` reaches (worked out by `walk` once per document, for each way it
  // is reached), unless it is being walked already (a form that places itself).
  template <typename Walk>
  void container(const Ref& ref, bool hidden, int depth, std::vector<Reached>& out, Walk walk) {
    const auto id = std::make_tuple(ref.num, ref.gen, hidden);
    auto known = reached_from.find(id);
    if (known == reached_from.end()) {
      if (walking.count(id) || depth > kDeepest) return;
      walking.insert(id);
      std::vector<Reached> inside;
      walk(inside);
      walking.erase(id);
      known = reached_from.emplace(id, std::move(inside)).first;
    }
    if (!take(known->second.size())) return;
    out.insert(out.end(), known->second.begin(), known->second.end());
  }

  std::vector<Reached> pictures(int number) {
    std::vector<Reached> found;
    if (stopped || number < 1 || number > document.getNumPages()) return found;
    Page* page = document.getPage(number);
    if (!page || !take(kObject)) return found;
    Object* resources = page->getResourceDictObject();
    if (resources && resources->isDict()) {
      const Dict* shared = resources->getDict();
      auto known = shared_reached.find(shared);
      if (known == shared_reached.end()) {
        std::vector<Reached> inside;
        walk_resources(*resources, false, 0, inside);
        known = shared_reached.emplace(shared, std::make_pair(resources->copy(), std::move(inside))).first;
      }
      if (take(known->second.second.size()))
        found.insert(found.end(), known->second.second.begin(), known->second.second.end());
    }
    // Annotations' appearances: a stream, or a stream for each state.
    const Object annotations = page->getAnnotsObject();
    for (int i = 0; annotations.isArray() && i < annotations.arrayGetLength() && !stopped; ++i) {
      if (!take(kObject)) break;
      const Object annotation = annotations.arrayGet(i);
      if (!annotation.isDict()) continue;
      const Object appearances = annotation.dictLookup("AP");
      for (int a = 0; appearances.isDict() && a < appearances.dictGetLength() && !stopped; ++a) {
        const Object& kind = appearances.dictGetValNF(a);
        const Object states = kind.isRef() ? kind.fetch(xref) : kind.copy();
        const auto appearance = [&](const Object& entry) {
          if (!entry.isRef() || !take(kObject)) return;
          const Object form = entry.fetch(xref);
          if (!form.isStream()) return;
          container(entry.getRef(), false, 0, found, [&](std::vector<Reached>& inside) {
            walk_resources(form.streamGetDict()->lookupNF("Resources"), false, 1, inside);
          });
        };
        if (states.isStream()) appearance(kind);
        for (int s = 0; states.isDict() && s < states.dictGetLength(); ++s) appearance(states.dictGetValNF(s));
      }
    }
    // Each picture once: reached in plain sight wins over reached hidden.
    std::vector<Reached> out;
    std::map<ObjectRef, std::size_t> at;
    for (const Reached& r : found) {
      auto [place, fresh] = at.emplace(r.picture, out.size());
      if (fresh) {
        out.push_back(r);
      } else {
        out[place->second].hidden = out[place->second].hidden && r.hidden;
        out[place->second].mask = out[place->second].mask && r.mask;
      }
    }
    return out;
  }
};

PageGraph::PageGraph(PDFDoc& document, Charge charge) : impl_(std::make_unique<Impl>(document, std::move(charge))) {}
PageGraph::~PageGraph() = default;

std::optional<Look> PageGraph::look(int number) { return impl_->look(number); }
std::vector<Reached> PageGraph::pictures(int number) { return impl_->pictures(number); }

}  // namespace noxel_core::pdf_page_graph
