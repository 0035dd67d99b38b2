// The recording fixture's planes and blocks, and the recorder's log, faults and checks. See
// recording_site.h for what each object does and how it is named in the log.
#include "recording_site.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>

#include "reference/coordinate_rule.h"

namespace qzxf_test {

namespace {

// Under AddressSanitizer a block's buffer is exactly its pixels, so that any access past them is
// reported at once. Elsewhere guard bytes surround the pixels and are checked when the block is
// deleted, which catches stray writes (not reads) in any build.
#if defined(__SANITIZE_ADDRESS__)
#define QZXF_FIXTURE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang is asked through __has_feature, and that test is nested because a compiler without the
// macro could not parse its call inside the #elif line itself.
#define QZXF_FIXTURE_ASAN 1
#endif
#endif
#if defined(QZXF_FIXTURE_ASAN)
// With zero guard bytes the two memset calls in BlockPixels fill nothing and GuardsIntact has
// nothing to compare, so the same code serves both builds.
constexpr std::size_t kGuardBytes = 0;
#else
constexpr std::size_t kGuardBytes = 32;
#endif
constexpr unsigned char kGuardByte = 0xE7;

// A block larger than this is refused (null and a problem): a test asked for something absurd.
constexpr std::int64_t kMaxBlockBytes = std::int64_t{1} << 28;

// The bare operation name, which Enter uses both to match rules and to decide what kind of result
// the call has: "P1.CreateData(3,4)" gives "CreateData", and "src.GetPlaneCount", which has no
// parenthesis, gives "GetPlaneCount".
std::string OperationOf(const std::string& call) {
  const std::size_t dot = call.find('.');
  const std::size_t start = dot == std::string::npos ? 0 : dot + 1;
  const std::size_t paren = call.find('(', start);
  return call.substr(start, paren == std::string::npos ? std::string::npos : paren - start);
}

// Drops only the arguments: "P1.CreateData(3,4)" gives "P1.CreateData".
std::string ObjectOperationOf(const std::string& call) {
  const std::size_t paren = call.find('(');
  return paren == std::string::npos ? call : call.substr(0, paren);
}

// Builds the text that rules are compared with character by character, so a rule naming a full
// call must also have no space after the comma.
std::string At(const std::string& object, const char* op, int x, int y) {
  std::ostringstream s;
  s << object << '.' << op << '(' << x << ',' << y << ')';
  return s.str();
}

qzxf_long ClampToLong(std::int64_t v) {
  return static_cast<qzxf_long>(
      std::min<std::int64_t>(std::max<std::int64_t>(v, INT32_MIN), INT32_MAX));
}

// The pixels of one block: its own exactly-sized buffer, what it held at creation, and where in
// the plane they came from.
class BlockPixels {
 public:
  // `bytes` must be non-negative, which Create checks through BlockBytes. The initializers build
  // on each other (bytes_ sizes buffer_, and data_ points into it), so those three members must
  // stay declared in this order.
  BlockPixels(RecordingSite* site, int planeNum, const tagRECT& extent, std::int64_t bytes)
      : site_(site),
        planeNum_(planeNum),
        extent_(extent),
        bytes_(static_cast<std::size_t>(bytes)),
        buffer_(new unsigned char[bytes_ + 2 * kGuardBytes]),
        data_(buffer_.get() + kGuardBytes) {
    std::memset(buffer_.get(), kGuardByte, kGuardBytes);
    std::memset(data_ + bytes_, kGuardByte, kGuardBytes);
  }

  // Copies the plane's pixels in, outside pixels as the plane's fill.
  void Load() {
    const PlaneLayout& layout = site_->Layout(planeNum_);
    const std::size_t pb = PixelBytes();
    std::vector<unsigned char>& plane = site_->Pixels(planeNum_);
    // `at` advances for outside pixels as well, so that offsets in the block follow the extent and
    // not just the part of it that lies in the plane.
    std::size_t at = 0;
    ForEachPixel([&](std::int64_t px, std::int64_t py, bool inside) {
      if (pb == 0) {
        // Zero-byte pixels: the plane's buffer may be empty (and its data() null).
      } else if (inside) {
        std::memcpy(data_ + at, plane.data() + PlaneOffset(layout, px, py), pb);
      } else {
        std::memset(data_ + at, layout.outsideFill, pb);
      }
      at += pb;
    });
    // The baseline that Changed and StoreChanged compare with, so it has to be taken after the
    // last byte is loaded.
    Snapshot();
  }
  // Copies another block's current bytes (a clone).
  void CopyFrom(const BlockPixels& other) {
    if (bytes_ > 0) {
      std::memcpy(data_, other.data_, bytes_);
    }
    // The baseline is the copied bytes, not those the source was created with. A writable clone
    // therefore stores only what was written through the clone itself; the source's own changes
    // are stored when the source is deleted.
    Snapshot();
  }
  // Writes back into the plane the bytes that changed since creation.
  void StoreChanged() {
    const PlaneLayout& layout = site_->Layout(planeNum_);
    const std::size_t pb = PixelBytes();
    std::vector<unsigned char>& plane = site_->Pixels(planeNum_);
    std::size_t at = 0;
    ForEachPixel([&](std::int64_t px, std::int64_t py, bool inside) {
      if (inside) {
        unsigned char* dst = plane.data() + PlaneOffset(layout, px, py);
        for (std::size_t k = 0; k < pb; ++k) {
          // Compared byte by byte, so two blocks over the same pixels do not overwrite each
          // other's untouched bytes. If both changed the same byte, the block deleted last wins.
          // Writing the value that a byte already had at creation counts as no change.
          if (data_[at + k] != original_[at + k]) {
            dst[k] = data_[at + k];
          }
        }
      }
      at += pb;
    });
  }
  // The size test comes first because an empty vector's data() may be null, which memcmp must not
  // be given.
  bool Changed() const { return bytes_ > 0 && std::memcmp(data_, original_.data(), bytes_) != 0; }

  RecordingSite* Site() const { return site_; }
  int PlaneNum() const { return planeNum_; }
  const tagRECT& Extent() const { return extent_; }
  std::size_t Bytes() const { return bytes_; }
  unsigned char* Data() const { return data_; }
  // False when something wrote into the guard bytes around the pixels.
  bool GuardsIntact() const {
    for (std::size_t k = 0; k < kGuardBytes; ++k) {
      if (buffer_[k] != kGuardByte || data_[bytes_ + k] != kGuardByte) {
        return false;
      }
    }
    return true;
  }

 private:
  std::size_t PixelBytes() const {
    return static_cast<std::size_t>(std::max(0, site_->Layout(planeNum_).format.pixelBytes));
  }
  // Byte offset of a pixel that lies in the plane: with width 8 and 3-byte pixels, (5, 1) is at (1
  // * 8 + 5) * 3 = 39. The coordinates are 64-bit so that the products do not overflow an int.
  static std::size_t PlaneOffset(const PlaneLayout& layout, std::int64_t px, std::int64_t py) {
    return static_cast<std::size_t>((py * layout.width + px) *
                                    std::max(0, layout.format.pixelBytes));
  }
  // Visits the extent row by row, the order in which pixels lie in the block's buffer, and tells
  // `f` whether each one lies in the plane. An empty or inverted extent gives no visits, in
  // agreement with the size 0 that BlockBytes computes for it.
  template <typename F>
  void ForEachPixel(F f) const {
    const PlaneLayout& layout = site_->Layout(planeNum_);
    for (std::int64_t py = extent_.top; py < extent_.bottom; ++py) {
      for (std::int64_t px = extent_.left; px < extent_.right; ++px) {
        f(px, py, px >= 0 && px < layout.width && py >= 0 && py < layout.height);
      }
    }
  }
  void Snapshot() { original_.assign(data_, data_ + bytes_); }

  RecordingSite* site_;
  int planeNum_;
  tagRECT extent_;
  std::size_t bytes_;
  std::unique_ptr<unsigned char[]> buffer_;
  unsigned char* data_;  // the first pixel, after the leading guard bytes
  // The bytes at creation, without the guards.
  std::vector<unsigned char> original_;
};

// Size in bytes of a block with this extent, or -1 (and a problem) when it is absurdly large.
std::int64_t BlockBytes(RecordingSite* site, int planeNum, const tagRECT& r) {
  // An inverted extent, which a custom extent function may return, counts as width 0. Widening
  // before the subtraction keeps extreme edges from overflowing.
  const std::int64_t w = std::max<std::int64_t>(0, std::int64_t{r.right} - r.left);
  const std::int64_t h = std::max<std::int64_t>(0, std::int64_t{r.bottom} - r.top);
  const std::int64_t pb = std::max(0, site->Layout(planeNum).format.pixelBytes);
  // The order of the tests prevents overflow: once both sides are at most 2^28, w * h is at most
  // 2^56, and it is limited in turn before pb multiplies it. An extent of 100000 x 100000 gives
  // 10^10 and is refused, even for zero-byte pixels, where it would still mean that many visits in
  // ForEachPixel.
  if (w > kMaxBlockBytes || h > kMaxBlockBytes || (w * h > kMaxBlockBytes) ||
      w * h * pb > kMaxBlockBytes) {
    return -1;
  }
  return w * h * pb;
}

// Shared by both block kinds: name, registration, pixels and the read side of the interface.
class BlockCore {
 public:
  BlockCore(RecordingSite* site, int planeNum, const tagRECT& extent, std::int64_t bytes, int maker)
      : pixels(site, planeNum, extent, bytes) {
    // Registered only after `pixels` has been constructed, so a failed buffer allocation leaves no
    // entry that would later be listed as never deleted.
    name = site->Rec().Register(false, maker, site, planeNum, &id);
  }

  Recorder& Rec() const { return pixels.Site()->Rec(); }

  tagRECT Extent() {
    // The pattern of every fixture call: Enter counts it and may throw, having logged "->throw"
    // itself; only when it returns does Write log the normal line. Calling Write first would log a
    // failing call twice.
    Rec().Enter(name + ".GetDataExtent");
    Rec().Write(name + ".GetDataExtent");
    return pixels.Extent();
  }
  const unsigned char* ReadPtr() {
    const Recorder::Decision d = Rec().Enter(name + ".GetDataReadPtr");
    Rec().Write(name + ".GetDataReadPtr" + std::string(d.nullPointer ? "->null" : ""));
    return d.nullPointer ? nullptr : pixels.Data();
  }

  // Called from the block destructors, so it records a problem instead of throwing.
  void CheckGuards() {
    if (!pixels.GuardsIntact()) {
      Rec().Problem(name + " was written outside its pixels");
    }
  }

  BlockPixels pixels;
  std::string name;
  int id = 0;
};

// Clones `from` into a new block of kind T, which has no making plane.
template <typename T, typename Ptr>
void CloneInto(BlockCore& from, const char* op, Ptr*& copy) {
  const std::string call = from.name + "." + op;
  Recorder& rec = from.Rec();
  const Recorder::Decision d = rec.Enter(call);
  // Only recorded: the clone goes on and overwrites the pointer unless a fault stops it.
  if (copy != nullptr) {
    rec.Problem(call + " was given a non-null pointer");
  }
  if (d.returnNull) {
    rec.Write(call + "->null");
    return;
  }
  // Maker 0 is no plane's id, so deleting a plane before this clone is not reported.
  T* clone = new T(from.pixels.Site(), from.pixels.PlaneNum(), from.pixels.Extent(),
                   static_cast<std::int64_t>(from.pixels.Bytes()), 0);
  clone->Core().pixels.CopyFrom(from.pixels);
  rec.Write(call + "->" + clone->Core().name);
  copy = clone;
  // The throw must follow the assignment to `copy`, as the caller then owns a block in spite of
  // the exception. Such a call leaves two lines in the log, for example "B2.CloneReadData->B5" and
  // then "B2.CloneReadData->throw".
  if (d.storeAndThrow) {
    rec.ThrowStored(call);
  }
}

class RecReadBlock final : public QZXFREADPLANEDATA {
 public:
  RecReadBlock(RecordingSite* site, int planeNum, const tagRECT& extent, std::int64_t bytes,
               int maker)
      : core_(site, planeNum, extent, bytes, maker) {}
  ~RecReadBlock() override {
    // Written straight to the log without Enter, so deletions are not counted and no fault can
    // make a destructor throw.
    core_.Rec().Write("~" + core_.name);
    core_.CheckGuards();
    if (core_.pixels.Changed()) {
      core_.Rec().Problem(core_.name + " (read-only) was written through its read pointer");
    }
    core_.Rec().Unregister(core_.id);
  }

  tagRECT GetDataExtent() override { return core_.Extent(); }
  const unsigned char* GetDataReadPtr() override { return core_.ReadPtr(); }
  void CloneReadData(QZXFREADPLANEDATA*& copy) override {
    CloneInto<RecReadBlock>(core_, "CloneReadData", copy);
  }

  BlockCore& Core() { return core_; }

 private:
  BlockCore core_;
};

class RecWriteBlock final : public QZXFPLANEDATA {
 public:
  RecWriteBlock(RecordingSite* site, int planeNum, const tagRECT& extent, std::int64_t bytes,
                int maker)
      : core_(site, planeNum, extent, bytes, maker) {}
  // Completes the block's writes, as a caller's block that buffers them would.
  ~RecWriteBlock() override {
    core_.Rec().Write("~" + core_.name);
    core_.CheckGuards();
    // The plane changes only here. Until then neither Pixels nor a block newly created over the
    // same area shows what was written through this block.
    core_.pixels.StoreChanged();
    core_.Rec().Unregister(core_.id);
  }

  tagRECT GetDataExtent() override { return core_.Extent(); }
  const unsigned char* GetDataReadPtr() override { return core_.ReadPtr(); }
  // A read-only copy of a writable block: a snapshot of its bytes now.
  void CloneReadData(QZXFREADPLANEDATA*& copy) override {
    // Copied from the block's buffer and not from the plane, so writes that are not yet stored are
    // included.
    CloneInto<RecReadBlock>(core_, "CloneReadData", copy);
  }
  unsigned char* GetDataPtr() override {
    const Recorder::Decision d = core_.Rec().Enter(core_.name + ".GetDataPtr");
    core_.Rec().Write(core_.name + ".GetDataPtr" + std::string(d.nullPointer ? "->null" : ""));
    return d.nullPointer ? nullptr : core_.pixels.Data();
  }
  void CloneData(QZXFPLANEDATA*& copy) override {
    CloneInto<RecWriteBlock>(core_, "CloneData", copy);
  }

  BlockCore& Core() { return core_; }

 private:
  BlockCore core_;
};

// One object per CreatePlane or ClonePlane.
class RecPlane final : public QZXFPLANE {
 public:
  RecPlane(RecordingSite* site, int planeNum) : site_(site), planeNum_(planeNum) {
    name_ = site->Rec().Register(true, 0, site, planeNum, &id_);
  }
  ~RecPlane() override {
    Rec().Write("~" + name_);
    Rec().Unregister(id_);
  }

  QZXFROWFMT GetRowFormat() override {
    Rec().Enter(name_ + ".GetRowFormat");
    Rec().Write(name_ + ".GetRowFormat");
    return site_->Layout(planeNum_).format;
  }
  QZXFREADPLANEDATA* CreateReadData(int x, int y) override {
    return Create<RecReadBlock>("CreateReadData", x, y);
  }
  QZXFPLANEDATA* CreateData(int x, int y) override {
    return Create<RecWriteBlock>("CreateData", x, y);
  }
  QZXFPLANE* ClonePlane() override {
    const std::string call = name_ + ".ClonePlane";
    if (Rec().Enter(call).returnNull) {
      Rec().Write(call + "->null");
      return nullptr;
    }
    // The clone is registered under an id of its own. Blocks made earlier still count the original
    // as their maker, so the original must outlive them even when a clone exists.
    RecPlane* clone = new RecPlane(site_, planeNum_);
    Rec().Write(call + "->" + clone->name_);
    return clone;
  }

  const std::string& Name() const { return name_; }

 private:
  Recorder& Rec() const { return site_->Rec(); }

  // Shared by both block kinds; T needs the five-argument constructor and Core(). The fault check
  // comes first, so that an injected failure leaves no block behind, and the log line comes last,
  // because the block's name is known only once it is registered.
  template <typename T>
  T* Create(const char* op, int x, int y) {
    const std::string call = At(name_, op, x, y);
    if (Rec().Enter(call).returnNull) {
      Rec().Write(call + "->null");
      return nullptr;
    }
    const tagRECT extent = site_->ExtentFor(planeNum_, x, y);
    const std::int64_t bytes = BlockBytes(site_, planeNum_, extent);
    if (bytes < 0) {
      Rec().Problem(call + " asked for an absurdly large block");
      Rec().Write(call + "->null");
      return nullptr;
    }
    // Passing id_ as the maker is what lets Unregister report this plane if it is deleted before
    // the block.
    T* block = new T(site_, planeNum_, extent, bytes, id_);
    block->Core().pixels.Load();
    Rec().Write(call + "->" + block->Core().name);
    return block;
  }

  RecordingSite* site_;
  int planeNum_;
  std::string name_;
  int id_ = 0;
};

}  // namespace

// --- Recorder ---------------------------------------------------------------------------------

std::vector<std::string> Recorder::TakeLog() {
  // Only the log is emptied: call numbers, object names and fault rules carry on from where they
  // were.
  std::vector<std::string> out;
  out.swap(log_);
  return out;
}

std::string Recorder::LogText() const {
  std::string text;
  for (const std::string& line : log_) {
    text += line;
    text += '\n';
  }
  return text;
}

// Finds the object at the start of each line and, if it is a plane or block, looks up the site it
// came from. Objects stay registered after deletion, so "~B2" can still be attributed.
std::vector<std::string> Recorder::LogOf(const std::string& siteName) const {
  std::vector<std::string> out;
  for (const std::string& line : log_) {
    const std::size_t start = line[0] == '~' ? 1 : 0;
    // For a line without a dot, such as "~P1", find returns npos and the huge count simply makes
    // substr run to the end, giving "P1".
    const std::string object = line.substr(start, line.find('.') - start);
    std::string owner = object;
    // The size test keeps a bare "P" or "B" out, which has no digits for stoul to read.
    if (object.size() > 1 && (object[0] == 'P' || object[0] == 'B') &&
        object.find_first_not_of("0123456789", 1) == std::string::npos) {
      const std::size_t id = std::stoul(object.substr(1));
      if (id >= 1 && id <= objects_.size()) {
        owner = objects_[id - 1].site->Name();
      }
    }
    if (owner == siteName) {
      out.push_back(line);
    }
  }
  return out;
}

// `k` counts from the recorder's first call, not from when the rule was added, so a number that
// has already passed never fires.
void Recorder::ThrowAtCall(long k, std::function<void()> thrower) {
  Rule r;
  r.atCall = k;
  r.thrower = std::move(thrower);
  rules_.push_back(std::move(r));
}

void Recorder::NullAtCall(long k) {
  FaultAtCall(k, FaultAction::kReturnNull);
}

void Recorder::FaultAtCall(long k, FaultAction action) {
  Rule r;
  r.atCall = k;
  r.action = action;
  rules_.push_back(std::move(r));
}

void Recorder::ThrowAt(const std::string& call, int occurrence, std::function<void()> thrower) {
  AddFault(call, occurrence, FaultAction::kThrow, std::move(thrower));
}

void Recorder::NullAt(const std::string& call, int occurrence) {
  AddFault(call, occurrence, FaultAction::kReturnNull);
}

void Recorder::StoreThenThrowAt(const std::string& call, int occurrence) {
  AddFault(call, occurrence, FaultAction::kStoreAndThrow);
}

void Recorder::NullPointerAt(const std::string& call, int occurrence) {
  AddFault(call, occurrence, FaultAction::kNullPointer);
}

void Recorder::ActAt(const std::string& call, int occurrence, std::function<void()> action) {
  AddFault(call, occurrence, FaultAction::kAct, std::move(action));
}

// atCall stays 0, which tells Enter to match this rule by name.
void Recorder::AddFault(const std::string& call, int occurrence, FaultAction action,
                        std::function<void()> thrower) {
  Rule r;
  r.call = call;
  r.occurrence = occurrence;
  r.action = action;
  r.thrower = std::move(thrower);
  rules_.push_back(std::move(r));
}

Recorder::Decision Recorder::Enter(const std::string& call) {
  // Incremented before the rules are looked at, so the first call is number 1 and an InjectedFault
  // carries the number of the call that threw.
  ++calls_;
  Decision d;
  const std::string op = OperationOf(call);
  const std::string objectOp = ObjectOperationOf(call);
  // Several rules may fire at one call, and their results add up in `d`. A rule that throws ends
  // the scan, so rules added after it do not see this call or count it.
  for (Rule& r : rules_) {
    if (r.done) {
      continue;
    }
    bool fires = false;
    if (r.atCall > 0) {
      fires = r.atCall == calls_;
    } else if (r.call == call || r.call == objectOp || r.call == op) {
      // Every match is counted, whether or not it fires: with NullAt("CreateData", 2) the first
      // CreateData sets `seen` to 1 and passes, and the second makes it 2 and returns null.
      fires = ++r.seen == r.occurrence;
    }
    if (!fires) {
      continue;
    }
    // Set before acting because the action may throw; a rule is spent after one call.
    r.done = true;
    const bool isClone = op == "CloneReadData" || op == "CloneData";
    const bool returnsObject = isClone || op == "CreatePlane" || op == "CreateReadData" ||
                               op == "CreateData" || op == "ClonePlane";
    // The rule is already marked done but fired_ is not raised, so a test sweeping over call
    // numbers can tell from FaultsFired() that this number had no effect.
    if (r.atCall > 0 && r.action == FaultAction::kReturnNull && !returnsObject) {
      continue;  // a sweep's null rule that met a call with no object to withhold
    }
    ++fired_;
    const bool returnsPointer = op == "GetDataReadPtr" || op == "GetDataPtr";
    if (r.action == FaultAction::kAct) {
      if (r.thrower)
        r.thrower();
    } else if (r.action == FaultAction::kNullPointer) {
      if (returnsPointer) {
        d.nullPointer = true;
      } else {
        Problem("NullPointerAt(" + r.call + ") matched " + call + ", which returns no pointer");
        Throw(call, nullptr);
      }
    } else if (r.action == FaultAction::kReturnNull && returnsObject) {
      d.returnNull = true;
    } else if (r.action == FaultAction::kStoreAndThrow && isClone) {
      // The throw cannot happen here because the clone does not exist yet. The thrower is parked
      // in pendingThrower_ until CloneInto has stored the block and calls ThrowStored.
      d.storeAndThrow = true;
      pendingThrower_ = r.thrower;
    } else {
      // Reached by plain throws, by store-and-throw at a call that is no clone, and by null rules
      // matched by name at a call that returns no object; null rules set by call number have
      // lapsed above.
      if (r.action == FaultAction::kReturnNull) {
        Problem("NullAt(" + r.call + ") matched " + call + ", which returns no object");
      }
      Throw(call, r.thrower);
    }
  }
  return d;
}

void Recorder::ThrowStored(const std::string& call) {
  std::function<void()> thrower;
  // Emptied before throwing, so that the thrower is not kept for a later fault.
  thrower.swap(pendingThrower_);
  Throw(call, thrower);
}

// A thrower that returns normally falls through to InjectedFault, so this function never returns,
// as its declaration promises.
void Recorder::Throw(const std::string& call, const std::function<void()>& thrower) {
  log_.push_back(call + "->throw");
  if (thrower) {
    thrower();
  }
  throw InjectedFault{call, calls_};
}

std::string Recorder::Register(bool isPlane, int maker, const RecordingSite* site, int planeNum,
                               int* id) {
  Object o;
  o.isPlane = isPlane;
  o.maker = maker;
  o.site = site;
  o.planeNum = planeNum;
  // One counter serves planes and blocks of all sites, so the first block after P1 is B2. The name
  // uses size() + 1 because the object is not in the list yet, and matches the id stored below.
  o.name = (isPlane ? "P" : "B") + std::to_string(objects_.size() + 1);
  objects_.push_back(o);
  *id = static_cast<int>(objects_.size());
  return o.name;
}

void Recorder::Unregister(int id) {
  // The entry is marked and not erased: ids are positions in the list, and a second deletion can
  // be noticed only while the entry remains.
  Object& gone = objects_.at(static_cast<std::size_t>(id) - 1);
  ++gone.deletes;
  if (gone.deletes > 1) {
    Problem(gone.name + " deleted " + std::to_string(gone.deletes) + " times");
  }
  if (!gone.isPlane) {
    return;
  }
  // Each block of this plane that is still alive is reported separately. Clones have maker 0 and
  // ids start at 1, so they never match.
  for (const Object& b : objects_) {
    if (!b.isPlane && b.deletes == 0 && b.maker == id) {
      Problem(gone.name + " deleted before its block " + b.name);
    }
  }
}

std::vector<std::string> Recorder::Problems() const {
  // Works on a copy, so objects still alive are listed in this result without being recorded for
  // good; calling it early does no harm to a later check.
  std::vector<std::string> out = problems_;
  for (const Object& o : objects_) {
    if (o.deletes == 0) {
      out.push_back(o.name + " never deleted");
    }
  }
  return out;
}

std::vector<std::string> Recorder::LiveObjects() const {
  std::vector<std::string> out;
  for (const Object& o : objects_) {
    if (o.deletes == 0) {
      out.push_back(o.name);
    }
  }
  return out;
}

bool BlocksHaveGuardBytes() {
  return kGuardBytes > 0;
}

// --- RecordingSite ----------------------------------------------------------------------------

RecordingSite::RecordingSite(Recorder& rec, std::string name, std::vector<PlaneLayout> planes)
    : rec_(rec), name_(std::move(name)), layouts_(std::move(planes)) {
  for (const PlaneLayout& s : layouts_) {
    // Negative sizes count as 0 and give an empty buffer. The first factor is 64-bit, so the
    // multiplication is done in 64 bits.
    const std::int64_t bytes = std::int64_t{std::max(0, s.width)} * std::max(0, s.height) *
                               std::max(0, s.format.pixelBytes);
    pixels_.emplace_back(static_cast<std::size_t>(bytes), static_cast<unsigned char>(0));
  }
}

int RecordingSite::GetPlaneCount() {
  rec_.Enter(name_ + ".GetPlaneCount");
  rec_.Write(name_ + ".GetPlaneCount");
  // Any count from 0 up overrides the real one, while the initial -1 means none was set.
  // CreatePlane ignores the override and goes by the layouts.
  return reportedCount_ >= 0 ? reportedCount_ : static_cast<int>(layouts_.size());
}

QZXFPLANE* RecordingSite::CreatePlane(int planeNum) {
  const std::string call = name_ + ".CreatePlane(" + std::to_string(planeNum) + ")";
  // Enter runs before the range check, so a request for a plane that does not exist is still
  // counted and can trigger a fault. Both reasons for null give the same log line.
  if (rec_.Enter(call).returnNull || planeNum < 0 ||
      planeNum >= static_cast<int>(layouts_.size())) {
    rec_.Write(call + "->null");
    return nullptr;
  }
  RecPlane* plane = new RecPlane(this, planeNum);
  rec_.Write(call + "->" + plane->Name());
  return plane;
}

unsigned char* RecordingSite::PixelAt(int planeNum, int x, int y) {
  const PlaneLayout& s = layouts_.at(planeNum);
  const std::size_t offset = (static_cast<std::size_t>(y) * static_cast<std::size_t>(s.width) +
                              static_cast<std::size_t>(x)) *
                             static_cast<std::size_t>(std::max(0, s.format.pixelBytes));
  // at() checks only against the buffer's end: with width 8, x = 9 and y = 0 yields pixel (1, 1).
  // Zero-byte pixels have an empty buffer, so any access throws std::out_of_range.
  return &pixels_.at(planeNum).at(offset);
}

void RecordingSite::FillPattern(unsigned seed) {
  // Unsigned arithmetic wraps, so a seed gives the same bytes on each run. The state carries on
  // from plane to plane, so a plane's bytes also depend on the sizes of those before it.
  std::uint32_t state = seed * 2654435761u + 12345u;
  for (std::vector<unsigned char>& plane : pixels_) {
    for (unsigned char& byte : plane) {
      state = state * 1664525u + 1013904223u;
      // The top byte is used because the low bits of such a generator repeat after short periods.
      byte = static_cast<unsigned char>(state >> 24);
    }
  }
}

tagRECT RecordingSite::ExtentFor(int planeNum, int x, int y) const {
  // The function's answer is used as it is, neither clipped to the plane nor clamped.
  if (extentFn_) {
    return extentFn_(planeNum, x, y);
  }
  const PlaneLayout& s = layouts_.at(planeNum);
  // A plane of width 0 still gets a cell width of 1, so the division below never has a zero
  // divisor.
  const std::int64_t bw = s.blockWidth > 0 ? s.blockWidth : std::max(1, s.width);
  const std::int64_t bh = s.blockHeight > 0 ? s.blockHeight : std::max(1, s.height);
  // Rounding down, not toward zero, puts negative coordinates in the right cell: with bw = 4, x =
  // -1 gives left = -4 and right = 0.
  std::int64_t left = qzxf_ref::FloorDiv(x, bw) * bw;
  std::int64_t top = qzxf_ref::FloorDiv(y, bh) * bh;
  std::int64_t right = left + bw;
  std::int64_t bottom = top + bh;
  // With a plane 10 wide and cells 4 wide, x = 9 gives 8..12 clipped to 8..10. A request outside
  // the plane keeps its whole cell: x = 11 gives 8..12, which Load fills with real pixels where
  // the cell overlaps the plane and with outsideFill elsewhere.
  if (x >= 0 && x < s.width && y >= 0 && y < s.height) {
    left = std::max<std::int64_t>(left, 0);
    top = std::max<std::int64_t>(top, 0);
    right = std::min<std::int64_t>(right, s.width);
    bottom = std::min<std::int64_t>(bottom, s.height);
  }
  tagRECT r;
  // Cells at the edge of the coordinate range may not fit in 32 bits: with bw = 4, x = 2147483647
  // gives right = 2147483648, which is stored as 2147483647. As right is exclusive, that extent no
  // longer contains x.
  r.left = ClampToLong(left);
  r.top = ClampToLong(top);
  r.right = ClampToLong(right);
  r.bottom = ClampToLong(bottom);
  return r;
}

}  // namespace qzxf_test
