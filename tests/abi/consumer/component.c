/* A library component with nothing but a module body: it references no glue
 * routine, yet its constructor and destructor must be there. */
#include <qub230m/qub230m.h>

static uint8_t onceLonely;

void Lonely_BEGIN(void) {
  if (onceLonely) return;
  onceLonely = 1;
  ZRT_BEGINDLL(1, 2000000, 4000000);
}
