// qzxform/access.h
//
// The cursors through which the library walks a caller's site (qzxform/plane.h). A cursor holds
// at most one plane and the block or blocks for the last requested position in it, forwards
// questions about them to the caller's objects, and owns and deletes everything it obtained.
// `QZXFREADACCESS` reads; `QZXFACCESS` also writes. The stretch runs one of each; a caller may
// use them directly in the same order:
//
//   QZXFACCESS dst(site);
//   for (int p = 0; p < dst.GetPlaneNum(); ++p) {
//     dst.SetPlane(p);
//     QZXFROWFMT fmt = dst.GetPlaneFormat();
//     dst.SetXY(x, y);                      // the block that contains (x, y)
//     tagRECT r = dst.GetExtent();
//     unsigned char* px = dst.GetPtr();     // the block's pixel (r.left, r.top)
//   }
//
// A pointer obtained from a cursor is valid only until the next SetXY, SetPlane or assignment,
// or the destruction of the cursor. A cursor asks for a plane only when the plane number changes
// and for a block only when the position changes: positions are compared, not extents, so a new
// position inside the current block still replaces the block.
//
// Exceptions thrown by the caller's objects pass through unchanged; the cursor keeps what it held
// at that moment and deletes it when it lets go. The cursors' own checks throw xfbadparams.

#ifndef QZXFORM_ACCESS_H_
#define QZXFORM_ACCESS_H_

#include "qzxform/factor.h"
#include "qzxform/plane.h"
#include "qzxform/platform.h"

// QZXFREADACCESS
//
// A read cursor on one site: the current plane, and the read-only block for the last position
// given to SetXY. Invariant: whenever the cursor lets go of its plane, it has let go of its block
// first. Copies obtain their own clones of the plane and block (ClonePlane, CloneReadData) and
// share nothing with the cursor that they copy. The site is not owned and must outlive the
// cursor.
//
//   QZXFREADACCESS src(site);
//   src.SetPlane(0);
//   src.SetXY(3, 4);                        // CreateReadData(3, 4) on plane 0
//   const unsigned char* p = src.GetReadPtr();
class QZXF_API QZXFREADACCESS {
 private:
  // The block behind the read operations for position (x, y): the plane's CreateReadData(x, y).
  // Throws xfbadparams when no plane is held.
  virtual QZXFREADPLANEDATA* GetDataToUse(int x, int y);

 public:
  // No site, no plane, no block; plane number and position 0.
  QZXFREADACCESS();
  // Walks `site`, which must outlive the cursor; holds nothing yet.
  explicit QZXFREADACCESS(QZXFPLANESITE& site);
  // Same site, plane number and position; clones of the plane (ClonePlane) and the block
  // (CloneReadData) that `other` holds. An exception from a clone operation propagates after
  // whatever was cloned so far has been deleted.
  QZXFREADACCESS(const QZXFREADACCESS& other);
  // Deletes the block and the plane, then takes clones of what `other` holds and copies its
  // site, plane number and position. Assigning a cursor to itself therefore leaves it holding
  // nothing. If a clone operation throws, the old objects are gone, the clones made before are
  // held, and the site, plane number and position keep their old values.
  const QZXFREADACCESS& operator=(const QZXFREADACCESS& other);
  // Deletes the block, then the plane.
  virtual ~QZXFREADACCESS();

  // Selects plane `planeNum`. Does nothing when that plane is held; otherwise deletes the block
  // and the plane, stores the number and takes the site's CreatePlane(planeNum), null included.
  // Throws xfbadparams, after that release, when the cursor has no site.
  virtual void SetPlane(int planeNum);
  // Selects position (x, y). Does nothing when a block is held and the position is unchanged;
  // otherwise deletes the block, stores the position and takes a new block for it, null
  // included. Throws xfbadparams, after storing the position, when no plane is held.
  virtual void SetXY(int x, int y);

  // The site's GetPlaneCount(), asked anew each time. Throws xfbadparams when there is no site.
  int GetPlaneNum() const;
  // The plane number last given to SetPlane, whether or not a plane is held. Never throws.
  int GetPlane() const;
  // The current plane's GetRowFormat(). Throws xfbadparams when no plane is held.
  QZXFROWFMT GetPlaneFormat() const;
  // The last position given to SetXY (not the block's corner). Neither throws.
  int GetX() const;
  int GetY() const;
  // The block's GetDataExtent(). Throws xfbadparams when no block is held.
  tagRECT GetExtent() const;
  // The block's GetDataReadPtr(): its pixel (left, top), not the pixel at (GetX(), GetY()).
  // Throws xfbadparams when no block is held.
  const unsigned char* GetReadPtr() const;

 protected:
  // 1 when a plane is held, else 0. Never throws.
  int PlaneValid() const;
  // The current plane, still owned (and later deleted) by the cursor. Throws xfbadparams when
  // none is held.
  QZXFPLANE* CurrPlane() const;
  // The current plane number. Throws xfbadparams when no plane is held.
  int CurrPlaneNum() const;

 private:
  void CheckPlane() const;
  void CheckData() const;
  void ReleaseData();
  void ReleasePlane();

  QZXFPLANESITE* site;
  QZXFPLANE* plane;
  QZXFREADPLANEDATA* data;
  int planeNum;
  int x;
  int y;
};

// QZXFACCESS
//
// A write cursor. For each position it holds two writable blocks, both from CreateData: the
// first answers the inherited read operations (GetExtent, GetReadPtr), the second is the one
// written through GetPtr. At a new position the plane sees, in order: deletion of the old first
// block, CreateData(x, y), deletion of the old writable block, CreateData(x, y). It deletes the
// writable block first, then the first block, then the plane. Copies clone all three (ClonePlane,
// CloneReadData for the first block, CloneData for the writable one).
//
//   QZXFACCESS dst(site);
//   dst.SetPlane(0);
//   dst.SetXY(0, y);                        // CreateData(0, y) twice
//   unsigned char* row = dst.GetPtr();
class QZXF_API QZXFACCESS : public QZXFREADACCESS {
 private:
  // The first block for position (x, y): the plane's CreateData(x, y) seen as read-only.
  // Throws xfbadparams when no plane is held.
  QZXFREADPLANEDATA* GetDataToUse(int x, int y) override;

 public:
  // As the read cursor's constructors; no writable block, its position 0.
  QZXFACCESS();
  explicit QZXFACCESS(QZXFPLANESITE& site);
  // As the read cursor's copy, and a clone of the writable block (CloneData). If a clone
  // operation throws, everything cloned so far is deleted and the exception propagates.
  QZXFACCESS(const QZXFACCESS& other);
  // Deletes the writable block, then assigns the read part (which deletes the first block and
  // the plane and clones `other`'s), then clones `other`'s writable block and copies its
  // position. On an exception from a clone, what was cloned before it is held and the fields
  // copied after it keep their old values.
  const QZXFACCESS& operator=(const QZXFACCESS& other);
  // Deletes the writable block, then the first block, then the plane.
  ~QZXFACCESS() override;

  // As the read cursor's SetPlane; when the plane changes the writable block is deleted first.
  // Throws xfbadparams, after the release, when the cursor has no site.
  void SetPlane(int planeNum) override;
  // Replaces the first block as the read cursor does, then, unless the writable block is held
  // for this very position, deletes it and takes a new CreateData(x, y), null included. Throws
  // xfbadparams, after storing the position, when no plane is held.
  void SetXY(int x, int y) override;

  // The writable block's GetDataPtr(): its pixel (left, top). Throws xfbadparams when no
  // writable block is held.
  unsigned char* GetPtr() const;

 private:
  // These hide the read cursor's members of the same names: they test and release the writable
  // block only.
  void CheckData() const;
  void ReleaseData();

  QZXFPLANEDATA* writeData;
  int writeX;
  int writeY;
};

#endif  // QZXFORM_ACCESS_H_
