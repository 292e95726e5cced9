#ifndef STRAY_H
#define STRAY_H
#endif
