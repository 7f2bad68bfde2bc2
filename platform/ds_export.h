/* Marks the names the shared object exports; everything else is hidden. */
#ifndef DS_EXPORT_H
#define DS_EXPORT_H

#define DS_EXPORT __attribute__((visibility("default")))

#endif
