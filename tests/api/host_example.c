/* The host program shown in the README: enumerate, open the first module,
   set its ADC gain, read one megabyte of the image stream, close, shut down.
   Built as plain C against the shared object, as a host program is. */
#include <stdio.h>
#include <stdlib.h>

#include "orvena.h"

int main(void) {
  void *cam = NULL;
  unsigned char *frame = malloc(1 << 20);
  uint32_t got = 0;
  int32_t n = nq_enumdevices();              /* number of modules, or a status */
  if (n <= 0 || frame == NULL) {
    printf("no module: %s\n", nq_geterrorstring(n));
    free(frame);
    return 0;
  }
  uint32_t st = nq_opendevicebyindex_ex(0, 0, 0, &cam);  /* default pipe, module's packet length */
  if (st == NQ_OK) st = nq_setadcgain_ex(cam, 0xFE, 12, 1000);
  if (st == NQ_OK) st = nq_getpipe_ex(cam, frame, 1 << 20, &got);   /* waits for the bytes */
  printf("%s, %u bytes\n", nq_geterrorstring((int32_t)st), got);
  nq_closedevice_ex(cam);
  nq_shutdown();
  free(frame);
  return st == NQ_OK ? 0 : 1;
}
