#ifndef LOW_OTHER_H
#define LOW_OTHER_H
#endif
