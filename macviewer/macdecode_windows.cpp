#include <windows.h>

#include <wincodec.h>

#include <string>

#include "base/winutil.h"
#include "macviewer/macdecode.h"

namespace kv {

namespace {

// {ec5ec8a9-c395-4314-9c77-54d7a935ff70}
constexpr GUID iidImagingFactory = {0xec5ec8a9, 0xc395, 0x4314, {0x9c, 0x77, 0x54, 0xd7, 0xa9, 0x35, 0xff, 0x70}};
// {6fddc324-4e03-4bfe-b185-3d77768dc910}
constexpr GUID pixelFormatPBGRA = {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x10}};
constexpr const wchar_t* wicFactoryClass = L"{cacaf262-9370-4615-a13b-9f5539da4c0a}";

class wicJPEG final : public wicDecoder {
 public:
  explicit wicJPEG(const wchar_t* factoryClass) {
    CLSID cls{};
    // A factory that can't be made leaves the plain decoder to do the work.
    if (SUCCEEDED(CLSIDFromString(factoryClass, &cls)))
      (void)CoCreateInstance(cls, nullptr, CLSCTX_INPROC_SERVER, iidImagingFactory, factory_.putVoid());
  }
  ~wicJPEG() override { factory_ = nullptr; }

  result<bgraPicture> decode(std::string_view jpeg) override {
    if (!factory_ || jpeg.empty()) return fail("no WIC");
    if (jpeg.size() > 0xffffffffu) return fail("WIC decode failed");
    // Each picture makes and releases its own stream, decoder, frame and
    // converter; the owners release them on every way out.
    comPtr<IWICStream> stream;
    comPtr<IWICBitmapDecoder> dec;
    comPtr<IWICBitmapFrameDecode> frame;
    comPtr<IWICFormatConverter> conv;
    auto* bytes = reinterpret_cast<BYTE*>(const_cast<char*>(jpeg.data()));
    if (FAILED(factory_->CreateStream(stream.put())) ||
        FAILED(stream->InitializeFromMemory(bytes, static_cast<DWORD>(jpeg.size()))))
      return fail("WIC decode failed");
    if (FAILED(factory_->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, dec.put())) ||
        FAILED(dec->GetFrame(0, frame.put())))
      return fail("WIC decode failed");
    UINT w = 0, h = 0;
    if (FAILED(frame->GetSize(&w, &h)) || w < 1 || h < 1 || w > UINT(macPictureSideLimit) ||
        h > UINT(macPictureSideLimit))
      return fail("WIC decode failed");
    if (FAILED(factory_->CreateFormatConverter(conv.put())) ||
        FAILED(conv->Initialize(frame.get(), pixelFormatPBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                WICBitmapPaletteTypeCustom)))
      return fail("WIC decode failed");
    bgraPicture p;
    p.w = static_cast<int32_t>(w);
    p.h = static_cast<int32_t>(h);
    p.stride = 4 * p.w;
    p.pixels.resize(size_t(p.stride) * h);
    if (FAILED(conv->CopyPixels(nullptr, static_cast<UINT>(p.stride), static_cast<UINT>(p.pixels.size()),
                                p.pixels.data())))
      return fail("WIC decode failed");
    return p;
  }

 private:
  comApartment com_{COINIT_MULTITHREADED};  // made before the factory, gone after it
  comPtr<IWICImagingFactory> factory_;
};

}  // namespace

std::unique_ptr<wicDecoder> newWICDecoder() { return std::make_unique<wicJPEG>(wicFactoryClass); }

std::unique_ptr<wicDecoder> newWICDecoderOf(const std::string& factoryClass) {
  std::wstring cls(factoryClass.begin(), factoryClass.end());
  return std::make_unique<wicJPEG>(cls.c_str());
}

}  // namespace kv
