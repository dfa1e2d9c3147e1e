/*
 * Gives the built-in page as a view, without copying, its length taken from two symbols.
 */
#include "board/board_page.h"

extern "C" const char fwu_board_page_begin[];
extern "C" const char fwu_board_page_end[];

namespace fwu {

std::string_view board_page() {
    return {fwu_board_page_begin,
            static_cast<std::size_t>(fwu_board_page_end - fwu_board_page_begin)};
}

}  // namespace fwu
