/* libijl15.so: a small JPEG library with whole-image reads (full size, one
 * half, one quarter, one eighth, optionally a region) and whole-image writes
 * into a file or a memory block of fixed room, over libjpeg. The suite loads it
 * at run time by file name. Every call works only on the record it is given,
 * so threads may use the library at once, each with its own record. */
#ifndef KELVORA_IJL15_H
#define KELVORA_IJL15_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What ijlRead and ijlWrite do. JFILE works on the file named by JPGFile,
 * JBUFF on the JPGSizeBytes bytes at JPGBytes. Values not listed are refused. */
typedef enum TIJLIOType {
  IJL_JFILE_READPARAMS = 0,
  IJL_JBUFF_READPARAMS = 1,
  IJL_JFILE_READWHOLEIMAGE = 2,
  IJL_JBUFF_READWHOLEIMAGE = 3,
  IJL_JFILE_WRITEWHOLEIMAGE = 8,
  IJL_JBUFF_WRITEWHOLEIMAGE = 9,
  IJL_JFILE_READONEHALF = 14,
  IJL_JBUFF_READONEHALF = 15,
  IJL_JFILE_READONEQUARTER = 16,
  IJL_JBUFF_READONEQUARTER = 17,
  IJL_JFILE_READONEEIGHTH = 18,
  IJL_JBUFF_READONEEIGHTH = 19
} TIJLIOType;

/* Colour layouts. A DIB of one channel is always grey, whatever its colour. */
typedef enum TIJL_COLOR {
  IJL_RGB = 1,
  IJL_BGR = 2,
  IJL_YCBCR = 3,
  IJL_G = 4,
  IJL_OTHER = 255 /* a JPEG colour space this library does not convert (CMYK, YCCK) */
} TIJL_COLOR;

/* Chroma upsampling on reads: replicate samples (fast) or interpolate. */
typedef enum TIJL_UPSAMPLING { IJL_BOX_FILTER = 0, IJL_TRIANGLE_FILTER = 1 } TIJL_UPSAMPLING;

typedef struct TIJL_RECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} TIJL_RECT;

/* Options of a read, and the library's working state. */
typedef struct TJPEG_PROPERTIES {
  /* Region of a whole-image read in full-size image coordinates; an empty
   * rectangle reads the whole image. A scaled read scales the region too: the
   * DIB is then ceil(width / n) x ceil(height / n). */
  TIJL_RECT roi;
  int32_t upsampling_type; /* TIJL_UPSAMPLING */
  void* state;             /* owned by the library from ijlInit to ijlFree */
} TJPEG_PROPERTIES;

/* The record of one image's reads and writes. Zero it, call ijlInit, fill it,
 * call ijlRead or ijlWrite, and call ijlFree when done. */
typedef struct TJPEG_CORE_PROPERTIES {
  /* The decoded side: DIBWidth x |DIBHeight| pixels of DIBChannels bytes, each
   * row followed by DIBPadBytes bytes; a negative DIBHeight stores the top row
   * first, a positive one the bottom row first. Channels: 1 (grey) or 3 (in
   * the order DIBColor names: IJL_BGR or IJL_RGB). */
  uint8_t* DIBBytes;
  int32_t DIBWidth;
  int32_t DIBHeight;
  int32_t DIBPadBytes;
  int32_t DIBChannels;
  int32_t DIBColor;

  /* The encoded side. Reading parameters fills JPGWidth, JPGHeight,
   * JPGChannels and JPGColor; a write takes them from the caller (3 channels
   * IJL_YCBCR, or 1 channel IJL_G) and, writing into memory, replaces
   * JPGSizeBytes (the room at JPGBytes) by the bytes written. */
  const char* JPGFile;
  uint8_t* JPGBytes;
  size_t JPGSizeBytes;
  int32_t JPGWidth;
  int32_t JPGHeight;
  int32_t JPGChannels;
  int32_t JPGColor;
  int32_t jquality; /* 0..100 */

  TJPEG_PROPERTIES jprops;
} TJPEG_CORE_PROPERTIES;

/* Results: 0 is success; a positive value is success with a remark; a
 * negative value is an error, nothing usable was produced. */
enum {
  IJL_OK = 0,
  IJL_DAMAGED_DATA_OK = 1, /* the image was completed over damaged or missing data */
  IJL_ERR_ARGUMENT = -1,   /* no record, or a field outside its range */
  IJL_ERR_NOT_INITIALIZED = -2,
  IJL_ERR_IO_TYPE = -3,   /* an operation this library does not offer */
  IJL_ERR_FILE = -4,      /* the file cannot be opened, read or written */
  IJL_ERR_BAD_JPEG = -5,  /* not a JPEG, or one libjpeg cannot decode */
  IJL_ERR_COLOR = -6,     /* channels or colours that cannot be converted */
  IJL_ERR_DIB_SIZE = -7,  /* the DIB does not have the size of the output */
  IJL_ERR_TOO_LARGE = -8, /* the image exceeds IJL_MAX_DIMENSION or IJL_MAX_PIXELS */
  IJL_ERR_BUFFER_TOO_SMALL = -9,
  IJL_ERR_MEMORY = -10,
  IJL_ERR_ENCODE = -11 /* libjpeg failed while encoding */
};

/* Images come from cameras and peers: anything larger is refused before a
 * byte is allocated for it. 8192 x 8192 covers every camera and screen. */
#define IJL_MAX_DIMENSION 16384
#define IJL_MAX_PIXELS (8192 * 8192)

typedef struct TIJLibVersion {
  int32_t Major;
  int32_t Minor;
  int32_t Build;
  const char* Name;
  const char* Version;
} TIJLibVersion;

int ijlInit(TJPEG_CORE_PROPERTIES* jcprops);
int ijlFree(TJPEG_CORE_PROPERTIES* jcprops);
int ijlRead(TJPEG_CORE_PROPERTIES* jcprops, int iotype);
int ijlWrite(TJPEG_CORE_PROPERTIES* jcprops, int iotype);
const char* ijlErrorStr(int code);
const TIJLibVersion* ijlGetLibVersion(void);

/* The entry points' types, for callers that bind them at run time. */
typedef int (*TijlInit)(TJPEG_CORE_PROPERTIES*);
typedef int (*TijlFree)(TJPEG_CORE_PROPERTIES*);
typedef int (*TijlRead)(TJPEG_CORE_PROPERTIES*, int);
typedef int (*TijlWrite)(TJPEG_CORE_PROPERTIES*, int);
typedef const char* (*TijlErrorStr)(int);
typedef const TIJLibVersion* (*TijlGetLibVersion)(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVORA_IJL15_H */
