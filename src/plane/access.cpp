// The read and write cursors. Everything they obtain from a caller's objects they own, and they
// release it in one fixed order: the writable block, the first block, then the plane.
#include "qzxform/access.h"

// --- QZXFREADACCESS ---------------------------------------------------------------------------

QZXFREADACCESS::QZXFREADACCESS()
    : site(nullptr), plane(nullptr), data(nullptr), planeNum(0), x(0), y(0) {}

QZXFREADACCESS::QZXFREADACCESS(QZXFPLANESITE& s)
    : site(&s), plane(nullptr), data(nullptr), planeNum(0), x(0), y(0) {}

QZXFREADACCESS::QZXFREADACCESS(const QZXFREADACCESS& other)
    : site(other.site),
      plane(nullptr),
      data(nullptr),
      planeNum(other.planeNum),
      x(other.x),
      y(other.y) {
  if (other.plane != nullptr) {
    plane = other.plane->ClonePlane();
  }
  if (other.data != nullptr) {
    // A constructor that throws runs no destructor, so the plane cloned above (and a block that
    // the clone operation stored before throwing) must be let go of here.
    try {
      other.data->CloneReadData(data);
    } catch (...) {
      ReleasePlane();
      throw;
    }
  }
}

const QZXFREADACCESS& QZXFREADACCESS::operator=(const QZXFREADACCESS& other) {
  // Released before `other` is read: a self-assignment ends holding nothing.
  ReleasePlane();
  if (other.plane != nullptr) {
    plane = other.plane->ClonePlane();
  }
  if (other.data != nullptr) {
    other.data->CloneReadData(data);
  }
  site = other.site;
  planeNum = other.planeNum;
  x = other.x;
  y = other.y;
  return *this;
}

QZXFREADACCESS::~QZXFREADACCESS() {
  ReleasePlane();
}

QZXFREADPLANEDATA* QZXFREADACCESS::GetDataToUse(int atX, int atY) {
  CheckPlane();
  return plane->CreateReadData(atX, atY);
}

void QZXFREADACCESS::SetPlane(int n) {
  if (plane != nullptr && n == planeNum) {
    return;
  }
  ReleasePlane();
  planeNum = n;
  // With no site the cursor ends as after a CreatePlane that threw: nothing held, number stored.
  if (site == nullptr) {
    throw xfbadparams();
  }
  plane = site->CreatePlane(n);
}

void QZXFREADACCESS::SetXY(int newX, int newY) {
  if (data != nullptr && newX == x && newY == y) {
    return;
  }
  ReleaseData();
  y = newY;
  x = newX;
  data = GetDataToUse(newX, newY);
}

int QZXFREADACCESS::GetPlaneNum() const {
  if (site == nullptr) {
    throw xfbadparams();
  }
  return site->GetPlaneCount();
}

int QZXFREADACCESS::GetPlane() const {
  return planeNum;
}

QZXFROWFMT QZXFREADACCESS::GetPlaneFormat() const {
  CheckPlane();
  return plane->GetRowFormat();
}

int QZXFREADACCESS::GetX() const {
  return x;
}

int QZXFREADACCESS::GetY() const {
  return y;
}

tagRECT QZXFREADACCESS::GetExtent() const {
  CheckData();
  return data->GetDataExtent();
}

const unsigned char* QZXFREADACCESS::GetReadPtr() const {
  CheckData();
  return data->GetDataReadPtr();
}

int QZXFREADACCESS::PlaneValid() const {
  return plane != nullptr ? 1 : 0;
}

QZXFPLANE* QZXFREADACCESS::CurrPlane() const {
  CheckPlane();
  return plane;
}

int QZXFREADACCESS::CurrPlaneNum() const {
  CheckPlane();
  return planeNum;
}

void QZXFREADACCESS::CheckPlane() const {
  if (plane == nullptr) {
    throw xfbadparams();
  }
}

void QZXFREADACCESS::CheckData() const {
  if (data == nullptr) {
    throw xfbadparams();
  }
}

void QZXFREADACCESS::ReleaseData() {
  if (data != nullptr) {
    delete data;
  }
  data = nullptr;
}

void QZXFREADACCESS::ReleasePlane() {
  ReleaseData();
  if (plane != nullptr) {
    delete plane;
  }
  plane = nullptr;
}

// --- QZXFACCESS -------------------------------------------------------------------------------

QZXFACCESS::QZXFACCESS() : QZXFREADACCESS(), writeData(nullptr), writeX(0), writeY(0) {}

QZXFACCESS::QZXFACCESS(QZXFPLANESITE& s)
    : QZXFREADACCESS(s), writeData(nullptr), writeX(0), writeY(0) {}

QZXFACCESS::QZXFACCESS(const QZXFACCESS& other)
    : QZXFREADACCESS(other), writeData(nullptr), writeX(other.writeX), writeY(other.writeY) {
  if (other.writeData != nullptr) {
    // If CloneData throws, the base part is destroyed on the way out (its block, then its
    // plane); a writable block stored before the throw goes first.
    try {
      other.writeData->CloneData(writeData);
    } catch (...) {
      ReleaseData();
      throw;
    }
  }
}

const QZXFACCESS& QZXFACCESS::operator=(const QZXFACCESS& other) {
  ReleaseData();
  QZXFREADACCESS::operator=(other);
  if (other.writeData != nullptr) {
    other.writeData->CloneData(writeData);
  }
  writeX = other.writeX;
  writeY = other.writeY;
  return *this;
}

QZXFACCESS::~QZXFACCESS() {
  ReleaseData();
}

QZXFREADPLANEDATA* QZXFACCESS::GetDataToUse(int atX, int atY) {
  // The conversion to the virtual base keeps null as null.
  return CurrPlane()->CreateData(atX, atY);
}

void QZXFACCESS::SetPlane(int n) {
  if (PlaneValid() && CurrPlaneNum() == n) {
    return;
  }
  ReleaseData();
  QZXFREADACCESS::SetPlane(n);
}

void QZXFACCESS::SetXY(int newX, int newY) {
  QZXFREADACCESS::SetXY(newX, newY);
  if (writeData != nullptr && newX == writeX && newY == writeY) {
    return;
  }
  ReleaseData();
  writeX = newX;
  writeY = newY;
  writeData = CurrPlane()->CreateData(newX, newY);
}

unsigned char* QZXFACCESS::GetPtr() const {
  CheckData();
  return writeData->GetDataPtr();
}

void QZXFACCESS::CheckData() const {
  if (writeData == nullptr) {
    throw xfbadparams();
  }
}

void QZXFACCESS::ReleaseData() {
  if (writeData != nullptr) {
    delete writeData;
  }
  writeData = nullptr;
}
