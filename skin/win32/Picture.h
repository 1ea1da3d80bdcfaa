// A device-independent bitmap (top-down) with its size, bits per pixel and whether its pixels
// carry alpha. Pictures with alpha are kept premultiplied and drawn with per-pixel alpha;
// others are drawn with a plain stretch copy.
#pragma once

#include <windows.h>

#include <string>

namespace skin {

class Picture
{
public:
    Picture() = default;
    ~Picture();
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    // A zero-filled bitmap; any previous one is deleted.
    bool create(int width, int height, int bitsPerPixel, bool hasAlpha = false);
    // Loads a picture file through GDI+; a 32-bit one is premultiplied. False when it fails.
    bool load(const std::wstring& path);
    void destroy();

    bool hasBitmap() const { return bitmap_ != nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }
    int bitsPerPixel() const { return bitsPerPixel_; }
    bool hasAlpha() const { return hasAlpha_; }
    HBITMAP bitmap() const { return bitmap_; }

    COLORREF pixel(int x, int y) const;
    void setPixel(int x, int y, COLORREF colour);

    void draw(HDC target, int x, int y, int width, int height, int sourceX, int sourceY, int sourceWidth,
              int sourceHeight) const;
    void draw(HDC target, const RECT& destination) const; // the whole picture, stretched
    void draw(HDC target, int x, int y) const;            // the whole picture at its size
    void copyFrom(const Picture& other);                  // same size assumed

private:
    unsigned char* row(int y) const;
    void premultiply();

    HBITMAP bitmap_ = nullptr;
    unsigned char* bits_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int bitsPerPixel_ = 0;
    int stride_ = 0;
    bool hasAlpha_ = false;
};

// A memory device context with a picture selected into it, to draw onto the picture.
class PictureContext
{
public:
    explicit PictureContext(const Picture& picture, HDC compatible = nullptr);
    ~PictureContext();
    PictureContext(const PictureContext&) = delete;
    PictureContext& operator=(const PictureContext&) = delete;
    HDC dc() const { return dc_; }

private:
    HDC dc_;
    HGDIOBJ previous_;
};

} // namespace skin
