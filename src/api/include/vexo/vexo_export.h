// Marks the declarations that libvexosdk.so exports. The library is built
// with hidden visibility, so a declaration without VEXO_API stays inside it.
#ifndef VEXO_VEXO_EXPORT_H_
#define VEXO_VEXO_EXPORT_H_

#define VEXO_API __attribute__((visibility("default")))

#endif  // VEXO_VEXO_EXPORT_H_
