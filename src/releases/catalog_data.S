// The built-in catalog, data/catalog.json, embedded as read-only bytes.
#if defined(__APPLE__)
  .section __TEXT,__const
  .globl _tarvinel_catalog_start
  .globl _tarvinel_catalog_end
_tarvinel_catalog_start:
  .incbin TARVINEL_CATALOG_FILE
_tarvinel_catalog_end:
#else
  .section .rodata
  .globl tarvinel_catalog_start
  .globl tarvinel_catalog_end
tarvinel_catalog_start:
  .incbin TARVINEL_CATALOG_FILE
tarvinel_catalog_end:
  .section .note.GNU-stack,"",@progbits
#endif
