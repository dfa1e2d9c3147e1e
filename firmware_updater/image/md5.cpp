#include "image/md5.h"

#include <md5.h>

namespace fwu {

Md5Digest md5(ByteView data) {
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, data.data(), data.size());
    Md5Digest digest{};
    MD5Final(digest.data(), &context);
    return digest;
}

}  // namespace fwu
