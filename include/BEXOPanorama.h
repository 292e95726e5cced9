// Public interface of the BEXO panorama library.
//
// A camera application creates a Context first, then at most one
// PanoramaTracking and one PanoramaStitching object at a time. Every record
// below is owned by the application; frames passed to a request must stay
// valid and unchanged until that request is answered; the records that
// describe them (Image, KeyFrame, KeyFrameJPEG) are copied when the request
// is queued and may go as soon as the call returns.
//
// The library writes into the application's records only what a call hands
// back: *pOutput of PanoramaTracking::Run_Sync, and pDst and *pSize of
// GetPanoramaResult. Image, ImageDimension, KeyFrame and the configurations
// are only read; strides given as 0 are worked out anew for each request
// from that request's width, so a record may be reused for frames of
// another size with its strides left at 0.
#ifndef BEXO_PANORAMA_H
#define BEXO_PANORAMA_H

#include <stdint.h>

#if defined(BEXO_BUILDING_LIBRARY)
#define BEXO_API __attribute__((visibility("default")))
#else
#define BEXO_API
#endif

namespace BEXO {

typedef uint8_t uint8;
typedef int32_t int32;
typedef uint32_t uint32;

// Colour format values known to the default-stride rule; the engines
// process NV21 only.
enum {
    BEXO_COLORFORMAT_YUV_NV21 = 1
};

// Public status codes; 0 is success.
enum : uint32 {
    BEXO_STATUS_GENERAL_FAILURE = 0xF0000001u,
    BEXO_STATUS_OUT_OF_MEMORY = 0xF0000002u,
    BEXO_STATUS_NULL_POINTER = 0xF0000003u,
    BEXO_STATUS_NOT_SUPPORTED = 0xF0000004u,
    BEXO_STATUS_NO_CALLBACK = 0xF0000005u,
    BEXO_STATUS_ENGINE_32 = 0xF0000006u,
    BEXO_STATUS_NO_HANDLE = 0xF0010001u,
    BEXO_STATUS_QUEUE_FULL = 0xF0010002u,
    BEXO_STATUS_ENGINE_1 = 0xF0010003u,
    BEXO_STATUS_ENGINE_2 = 0xF0010004u,
    BEXO_STATUS_AGAINST_PANNING = 0xF0010005u,
    BEXO_STATUS_NO_RESULT = 0xF0010006u,
    BEXO_STATUS_ENGINE_6 = 0xF0010007u
};

struct ImageDimension {
    uint32 width;
    uint32 height;
    uint32 stride;          // generic row stride in bytes, 0 when not given
    uint32 planeStride[3];  // per-plane row strides, 0 when not given
    uint32 chromaPadding;   // bytes between the end of the luma plane and the chroma plane
    uint32 reserved;
};

// NV21: height luma rows at planeStride[0], then (planeStride[0] * height +
// chromaPadding bytes after pPtr) height / 2 rows of V,U pairs at planeStride[1].
struct Image {
    uint8* pPtr;
    ImageDimension sDim;
    uint32 colorFormat;
};

struct KeyFrameJPEG {
    const uint8* pData;
    uint32 size;
};

struct KeyFrame {
    union {
        Image* pKeyFrameRaw;
        KeyFrameJPEG* pKeyFrameJPEG;
    } u;
    uint32 type;      // 0 raw, 1 JPEG
    int32 rotation;   // clockwise degrees that turn the key frame upright: 0, 90, 180, 270
};

struct TrackingConfiguration {
    ImageDimension sDim;
    uint32 colorFormat;
    float cameraFOV;
};

struct StitchingConfiguration {
    ImageDimension sDim;  // only width and height (the viewfinder size) are used
    float fCameraFocalLength;
    float fCameraPixelSize;
    uint32 projectionKind;  // 1 cylindrical, anything else spherical
};

// flags: 1 reset, 2 end; while either low bit is set the frame is not validated.
struct TrackingInput {
    int32 rotation;
    uint32 flags;
};

struct StitchingInput {
    KeyFrame* pImage;
    int32 X;
    int32 Y;
    uint32 flags;
    int32 direction;  // -1 undecided, 0 horizontal, 1 vertical
};

struct TrackingOutput {
    int32 isKeyFrame;
    int32 X;
    int32 Y;
    int32 speed;
    int32 direction;
};

struct StitchingOutput {
};

// Every value is accepted; the mode changes nothing in the objects.
enum OperationMode : int32 {
    OPERATION_MODE_DEFAULT = 0
};

// A callback answers one Run_Async request and runs on the object's worker
// thread. From inside it, every public method of that same object (Run_Sync,
// Run_Async, GetPanoramaResult, deleteInstance) answers 0xF0000001 at once
// and changes nothing: the object stays working. Methods of the other
// object may be called; a Run_Sync or deleteInstance of the other object
// while that object's callback is itself waiting in a Run_Sync or
// deleteInstance of this one answers 0xF0000001 at once and changes nothing
// (the two callbacks would otherwise wait for each other).
typedef int (*TrackingCallback)(int status, TrackingOutput output, void* pUserData,
                                void* pRequestUserData);
typedef int (*StitchingCallback)(int status, StitchingOutput output, void* pUserData,
                                 void* pRequestUserData);

class BEXO_API Context {
public:
    static Context* newInstance(OperationMode mode);
    static int deleteInstance(Context* pContext);
    Context();
    virtual ~Context();
};

class BEXO_API Utils {
public:
    static void* AllocateDeviceMemory(uint32 size);
    static void FreeDeviceMemory(void* p);
    static void GetVersion(char* buffer, uint32 length);
    ~Utils();
};

class BEXO_API PanoramaTracking {
public:
    static PanoramaTracking* newInstance(Context* pBexoContext, TrackingConfiguration config,
                                         TrackingCallback cbFunc, void* pUserData);
    static int deleteInstance(PanoramaTracking* pTracking);

    virtual int Run_Sync(Image* pImage, TrackingInput input, TrackingOutput* pOutput) = 0;
    virtual int Run_Async(Image* pImage, TrackingInput input, void* pRequestUserData) = 0;
    virtual ~PanoramaTracking();
};

class BEXO_API PanoramaStitching {
public:
    static PanoramaStitching* newInstance(Context* pBexoContext, StitchingConfiguration config,
                                          StitchingCallback cbFunc, void* pUserData);
    static int deleteInstance(PanoramaStitching* pStitching);

    // A key frame answered 0 is stored; any other answer says why it was not.
    // The end (flags 2) answers 0 when the panorama holds every stored key
    // frame; 0xF0000001 with a result to fetch when it was cut short (it holds
    // the key frames before the first pair that could not be joined);
    // 0xF0010006 when no key frame was stored.
    virtual int Run_Sync(StitchingInput input) = 0;
    virtual int Run_Async(StitchingInput input, void* pRequestUserData) = 0;
    // With pDst null stores the result's size in *pSize. Otherwise *pSize on
    // entry is the capacity of pDst; the result is copied (and released) only
    // when it fits.
    virtual int GetPanoramaResult(void* pDst, uint32* pSize) = 0;
    virtual ~PanoramaStitching();
};

}  // namespace BEXO

#endif
