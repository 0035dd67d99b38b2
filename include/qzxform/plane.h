// qzxform/plane.h
//
// The plane model: how the library reaches pixels that it does not own. The caller implements a
// site (`QZXFPLANESITE`) with numbered planes; each plane (`QZXFPLANE`) has a row format
// (`QZXFROWFMT`) and hands out data blocks for positions in it, read-only (`QZXFREADPLANEDATA`)
// or writable (`QZXFPLANEDATA`). A block is a half-open rectangle of the plane with a pointer to
// its top-left pixel. `QZ_ABORT` is a handler that a caller may pass to the stretch.
//
// Only the cursors of qzxform/access.h call these interfaces. Every plane and block that a cursor
// obtains belongs to that cursor, which deletes it through its virtual destructor, blocks always
// before the plane that made them. The site itself is never deleted by the library and must
// outlive every cursor that walks it.
//
// Pixel layout of a block with extent (left, top, right, bottom): (right - left) x (bottom - top)
// pixels, row after row with no gap, each pixel `pixelBytes` bytes of the plane's row format. The
// pixel (px, py) starts at
//
//   ptr + ((py - top) * (right - left) + (px - left)) * pixelBytes
//
// so a block (10, 20, 14, 22) of 3-byte pixels holds two rows of 12 bytes and its pixel (12, 21)
// starts 18 bytes after the pointer.
//
// All five interfaces derive from `Qzxf_nd`, so a caller's plane or block created with `new` is
// freed by the library's matching operator delete.
//
// A caller's operation may throw anything: the exception passes unchanged through the cursor
// operation (and the stretch) that made the call, and the cursor still deletes what it holds when
// it lets go of it.
//
// A caller's image held in one buffer, handed out as one block that covers the whole plane:
//
//   struct Image { int w, h; std::vector<unsigned char> px; };   // w * h pixels of 3 bytes
//   class Block : public QZXFPLANEDATA {
//    public:
//     explicit Block(Image& im) : im_(im) {}
//     tagRECT GetDataExtent() override { return tagRECT{0, 0, im_.w, im_.h}; }
//     const unsigned char* GetDataReadPtr() override { return im_.px.data(); }
//     unsigned char* GetDataPtr() override { return im_.px.data(); }
//     void CloneReadData(QZXFREADPLANEDATA*& c) override { c = new Block(im_); }
//     void CloneData(QZXFPLANEDATA*& c) override { c = new Block(im_); }
//    private:
//     Image& im_;                                 // not freed by the block: shared by its clones
//   };
//   class Plane : public QZXFPLANE {
//    public:
//     explicit Plane(Image& im) : im_(im) {}
//     QZXFROWFMT GetRowFormat() override { return QZXFROWFMT(3, 1, 3); }
//     QZXFREADPLANEDATA* CreateReadData(int, int) override { return new Block(im_); }
//     QZXFPLANEDATA* CreateData(int, int) override { return new Block(im_); }
//     QZXFPLANE* ClonePlane() override { return new Plane(im_); }
//    private:
//     Image& im_;
//   };
//   class Site : public QZXFPLANESITE {
//    public:
//     explicit Site(Image& im) : im_(im) {}
//     int GetPlaneCount() override { return 1; }
//     QZXFPLANE* CreatePlane(int n) override { return n == 0 ? new Plane(im_) : nullptr; }
//    private:
//     Image& im_;
//   };

#ifndef QZXFORM_PLANE_H_
#define QZXFORM_PLANE_H_

#include "qzxform/factor.h"
#include "qzxform/platform.h"

// QZXFROWFMT
//
// The row format of a plane: samples per pixel, bytes per sample, and bytes per pixel, the
// distance from one pixel of a row to the next. The library addresses pixels by `pixelBytes`
// alone; the other two fields take part only in `IsFormatValid` and in the comparisons. A plain
// value, copied and assigned freely; nothing throws.
//
//   QZXFROWFMT rgb(3, 1, 3);     // three 1-byte samples in 3 bytes: valid
//   QZXFROWFMT rgbx(3, 1, 4);    // with a pad byte: valid
//   QZXFROWFMT bad(3, 1, 2);     // too few bytes per pixel: IsFormatValid() == 0
struct QZXF_API QZXFROWFMT {
  // Stores the three arguments in field order. There is no default constructor.
  QZXFROWFMT(int samples, int sampleBytes, int pixelBytes);
  QZXFROWFMT(const QZXFROWFMT&) = default;
  QZXFROWFMT& operator=(const QZXFROWFMT&) = default;

  // 1 when `sampleBytes` is 1, 2 or 4 and `pixelBytes` >= `samples` * `sampleBytes`, else 0. The
  // product is formed in 64 bits, so no input overflows; zero or negative `samples` and
  // `pixelBytes` are not rejected by themselves.
  int IsFormatValid() const;

  int samples;      // samples (components) per pixel
  int sampleBytes;  // bytes per sample
  int pixelBytes;   // bytes from one pixel of a row to the next
};

// 1 when the three fields are pairwise equal (compared in field order), else 0.
QZXF_API int operator==(const QZXFROWFMT& a, const QZXFROWFMT& b);
// 1 when operator== gives 0, else 0.
QZXF_API int operator!=(const QZXFROWFMT& a, const QZXFROWFMT& b);

class QZXFPLANE;
class QZXFREADPLANEDATA;
class QZXFPLANEDATA;

// QZXFPLANESITE
//
// A source or destination image: planes numbered 0 to GetPlaneCount() - 1. Implemented by the
// caller; the library never deletes a site. The library throws nothing of its own from here; an
// exception thrown by an implementation passes unchanged through the cursor that made the call.
class QZXF_API QZXFPLANESITE : public Qzxf_nd {
 public:
  QZXFPLANESITE() = default;
  QZXFPLANESITE(const QZXFPLANESITE&) = default;
  QZXFPLANESITE& operator=(const QZXFPLANESITE&) = default;
  virtual ~QZXFPLANESITE();

  // The number of planes. Asked anew each time a cursor's GetPlaneNum is called.
  virtual int GetPlaneCount() = 0;
  // A new plane object for plane `planeNum`, owned by the caller of this operation (a cursor,
  // which deletes it). Called when a cursor is set to a plane number it does not hold. May
  // return null: the cursor then holds no plane and reports xfbadparams when one is needed.
  virtual QZXFPLANE* CreatePlane(int planeNum) = 0;
};

// QZXFPLANE
//
// One plane of a site: a row format and a source of data blocks. Implemented by the caller,
// created by its site and deleted by the cursor that obtained it, after every block that the
// cursor got from it.
class QZXF_API QZXFPLANE : public Qzxf_nd {
 public:
  QZXFPLANE() = default;
  QZXFPLANE(const QZXFPLANE&) = default;
  QZXFPLANE& operator=(const QZXFPLANE&) = default;
  virtual ~QZXFPLANE();

  // The plane's row format, by value. Called by a cursor's GetPlaneFormat, once per plane by
  // the stretch.
  virtual QZXFROWFMT GetRowFormat() = 0;
  // A new read-only block that contains pixel (x, y), owned by the caller of this operation.
  // Called by a read cursor's SetXY at each new position. May return null (reported as
  // xfbadparams when the block is used).
  virtual QZXFREADPLANEDATA* CreateReadData(int x, int y) = 0;
  // A new writable block that contains pixel (x, y), owned by the caller of this operation.
  // Called twice per new position by a write cursor's SetXY; both blocks of one position must
  // have the same extent (the stretch takes the extent from the first and writes through the
  // second). A block may be narrower than the stretch's rectangle: a run ends at the block's
  // right edge and the next one asks for a new block. May return null (reported as xfbadparams
  // when the block is used).
  virtual QZXFPLANEDATA* CreateData(int x, int y) = 0;
  // A new plane object for the same plane, owned by the caller and deleted independently of
  // this one. Called only when a cursor is copied or assigned. May return null.
  virtual QZXFPLANE* ClonePlane() = 0;
};

// QZXFREADPLANEDATA
//
// A read-only data block: a half-open rectangle of its plane, in plane coordinates, and a
// pointer to its top-left pixel; the pixels follow the layout described at the top of this
// header. Implemented by the caller and deleted by the cursor that obtained it, before its plane.
class QZXF_API QZXFREADPLANEDATA : public Qzxf_nd {
 public:
  QZXFREADPLANEDATA() = default;
  QZXFREADPLANEDATA(const QZXFREADPLANEDATA&) = default;
  QZXFREADPLANEDATA& operator=(const QZXFREADPLANEDATA&) = default;
  virtual ~QZXFREADPLANEDATA();

  // The rectangle of the plane that the block holds, by value. Called by a cursor's GetExtent,
  // any number of times while the block is held.
  virtual tagRECT GetDataExtent() = 0;
  // The block's pixel (left, top). The library never frees it; it must stay valid, with the
  // layout above, until the block is deleted. Called by a cursor's GetReadPtr, any number of
  // times while the block is held.
  virtual const unsigned char* GetDataReadPtr() = 0;
  // Stores in `copy` (always null on entry) a new block with the same rectangle and pixels,
  // owned by the caller of this operation and deleted independently of this one. Called only
  // when a cursor is copied or assigned; leaving `copy` null leaves the copy without a block.
  virtual void CloneReadData(QZXFREADPLANEDATA*& copy) = 0;
};

// QZXFPLANEDATA
//
// A writable data block; through its virtual base it is also a read-only one. The library never
// touches a block's pixels after deleting it, so an implementation may complete its writes in
// its destructor.
class QZXF_API QZXFPLANEDATA : public virtual QZXFREADPLANEDATA {
 public:
  QZXFPLANEDATA() = default;
  QZXFPLANEDATA(const QZXFPLANEDATA&) = default;
  QZXFPLANEDATA& operator=(const QZXFPLANEDATA&) = default;
  ~QZXFPLANEDATA() override;

  // A writable pointer to the block's pixel (left, top), valid until the block is deleted.
  // Called by a write cursor's GetPtr, any number of times while the block is held.
  virtual unsigned char* GetDataPtr() = 0;
  // As CloneReadData, for a writable copy: stores in `copy` (null on entry) a new writable block
  // owned by the caller of this operation; leaving it null leaves the copy without the block.
  virtual void CloneData(QZXFPLANEDATA*& copy) = 0;
};

// QZ_ABORT
//
// A handler through which a caller could ask a long operation to stop. The stretch accepts a
// QZ_ABORT pointer (which may be null) but never calls it; the operation is part of the interface
// so that callers' existing handlers keep their shape.
class QZXF_API QZ_ABORT : public Qzxf_nd {
 public:
  QZ_ABORT() = default;
  QZ_ABORT(const QZ_ABORT&) = default;
  QZ_ABORT& operator=(const QZ_ABORT&) = default;
  virtual ~QZ_ABORT();

  // 1 when the caller wants the work stopped, else 0. The library does not call it.
  virtual int ShouldAbort() = 0;
};

#endif  // QZXFORM_PLANE_H_
