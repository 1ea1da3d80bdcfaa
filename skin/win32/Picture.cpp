/*
 * Holds pictures as top-down DIB sections whose pixels can be reached both by GDI and directly in
 * memory. Loading decodes a file through GDI+, copies its rows into the section and premultiplies
 * those with alpha; drawing then needs GDI alone. PictureContext selects the bitmap into a memory
 * context for as long as the object lives, and both draw and copyFrom rely on it.
 */
#include "Picture.h"

#include <gdiplus.h>

#include <cstring>

namespace skin {

namespace {

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

// GDI+ is started on first use: it must not be started while the library is being loaded.
bool startGdiplus()
{
    // The lambda runs at the first call only and its result is kept. If the start fails once, each
    // later load fails too, without another attempt.
    static bool started = [] {
        ULONG_PTR token = 0;
        GdiplusStartupInput input;
        return GdiplusStartup(&token, &input, nullptr) == Ok;
    }();
    return started;
}

// Closes a GDI+ bitmap at the end of a scope.
struct GdiplusBitmap
{
    GpBitmap* bitmap = nullptr;
    ~GdiplusBitmap()
    {
        if (bitmap)
            GdipDisposeImage(bitmap);
    }
};

} // namespace

Picture::~Picture()
{
    destroy();
}

void Picture::destroy()
{
    if (bitmap_)
        DeleteObject(bitmap_);
    bitmap_ = nullptr;
    bits_ = nullptr;
    width_ = height_ = bitsPerPixel_ = stride_ = 0;
    hasAlpha_ = false;
}

// On failure the picture is left empty, because the old bitmap was deleted first and the fields
// are set only after the new one exists.
bool Picture::create(int width, int height, int bitsPerPixel, bool hasAlpha)
{
    destroy();
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = static_cast<WORD>(bitsPerPixel);
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap_ = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap_)
        return false;
    bits_ = static_cast<unsigned char*>(bits);
    width_ = width;
    height_ = height;
    bitsPerPixel_ = bitsPerPixel;
    // DIB rows are padded to a multiple of 4 bytes. At 24 bits a width of 5 gives (120 + 31) / 32
    // = 4 units, so 16 bytes for 15 bytes of pixels.
    stride_ = ((width * bitsPerPixel + 31) / 32) * 4;
    hasAlpha_ = hasAlpha;
    return true;
}

bool Picture::load(const std::wstring& path)
{
    destroy();
    if (!startGdiplus())
        return false;
    GdiplusBitmap source;
    if (GdipCreateBitmapFromFile(path.c_str(), &source.bitmap) != Ok)
        return false;
    UINT width = 0, height = 0;
    PixelFormat format = 0;
    GdipGetImageWidth(source.bitmap, &width);
    GdipGetImageHeight(source.bitmap, &height);
    GdipGetImagePixelFormat(source.bitmap, &format);
    // A 32-bit format counts as having alpha even without the alpha flag. Everything else is
    // converted to 24 bits by the lock below.
    const bool alpha = (format & PixelFormatAlpha) != 0 || GetPixelFormatSize(format) == 32;
    const PixelFormat wanted = alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB;
    if (!create(static_cast<int>(width), static_cast<int>(height), alpha ? 32 : 24, alpha))
        return false;

    GpRect area(0, 0, static_cast<INT>(width), static_cast<INT>(height));
    BitmapData data = {};
    if (GdipBitmapLockBits(source.bitmap, &area, ImageLockModeRead, wanted, &data) != Ok)
    {
        destroy();
        return false;
    }
    const std::size_t rowBytes = width * (alpha ? 4 : 3);
    // Copied row by row because the locked data has its own stride, which needn't equal that of
    // the DIB section.
    for (int y = 0; y < height_; ++y)
        std::memcpy(row(y), static_cast<const unsigned char*>(data.Scan0) + y * data.Stride, rowBytes);
    GdipBitmapUnlockBits(source.bitmap, &data);
    // AlphaBlend with AC_SRC_ALPHA expects colours already multiplied by their alpha, while the
    // format requested above delivers them unmultiplied.
    if (bitsPerPixel_ == 32)
        premultiply();
    return true;
}

void Picture::premultiply()
{
    for (int y = 0; y < height_; ++y)
    {
        unsigned char* pixels = row(y);
        for (int x = 0; x < width_; ++x, pixels += 4)
        {
            const unsigned alpha = pixels[3];
            // Integer division rounds down: a channel of 200 at alpha 128 becomes 25600 / 255 =
            // 100. Alpha 0 clears the colour, alpha 255 keeps it.
            for (int channel = 0; channel < 3; ++channel)
                pixels[channel] = static_cast<unsigned char>(pixels[channel] * alpha / 255);
        }
    }
}

unsigned char* Picture::row(int y) const
{
    return bits_ + static_cast<std::ptrdiff_t>(y) * stride_;
}

COLORREF Picture::pixel(int x, int y) const
{
    // Outside the picture, or without a bitmap, the answer is 0, the same value as a black pixel.
    if (!bits_ || x < 0 || y < 0 || x >= width_ || y >= height_)
        return 0;
    // GDI may still hold batched drawing for this bitmap, so it is flushed before the memory is
    // read directly. setPixel does the same before writing.
    GdiFlush();
    const unsigned char* p = row(y) + x * (bitsPerPixel_ / 8);
    return RGB(p[2], p[1], p[0]);
}

void Picture::setPixel(int x, int y, COLORREF colour)
{
    if (!bits_ || x < 0 || y < 0 || x >= width_ || y >= height_)
        return;
    GdiFlush();
    unsigned char* p = row(y) + x * (bitsPerPixel_ / 8);
    p[0] = GetBValue(colour);
    p[1] = GetGValue(colour);
    p[2] = GetRValue(colour);
    // The pixel becomes opaque, so its colour is valid premultiplied data without any scaling.
    if (bitsPerPixel_ == 32)
        p[3] = 0xFF;
}

void Picture::draw(HDC target, int x, int y, int width, int height, int sourceX, int sourceY, int sourceWidth,
                   int sourceHeight) const
{
    if (!bitmap_ || width <= 0 || height <= 0 || sourceWidth <= 0 || sourceHeight <= 0)
        return;
    PictureContext source(*this, target);
    if (hasAlpha_)
    {
        const BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        AlphaBlend(target, x, y, width, height, source.dc(), sourceX, sourceY, sourceWidth, sourceHeight, blend);
    }
    else
    {
        StretchBlt(target, x, y, width, height, source.dc(), sourceX, sourceY, sourceWidth, sourceHeight, SRCCOPY);
    }
}

void Picture::draw(HDC target, const RECT& destination) const
{
    draw(target, destination.left, destination.top, destination.right - destination.left,
         destination.bottom - destination.top, 0, 0, width_, height_);
}

void Picture::draw(HDC target, int x, int y) const
{
    draw(target, x, y, width_, height_, 0, 0, width_, height_);
}

void Picture::copyFrom(const Picture& other)
{
    if (!bitmap_ || !other.bitmap_)
        return;
    PictureContext target(*this);
    // With a source that has alpha this blends over what the target already holds; it replaces the
    // pixels only when the source has none.
    other.draw(target.dc(), 0, 0, width_, height_, 0, 0, other.width_, other.height_);
}

PictureContext::PictureContext(const Picture& picture, HDC compatible)
    : dc_(CreateCompatibleDC(compatible))
    , previous_(SelectObject(dc_, picture.bitmap()))
{
}

PictureContext::~PictureContext()
{
    // The bitmap has to leave the context before the context is deleted, otherwise it couldn't be
    // selected elsewhere or deleted properly later.
    SelectObject(dc_, previous_);
    DeleteDC(dc_);
}

} // namespace skin
